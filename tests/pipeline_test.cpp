// The fast path of the scan gives what fingerprinting every file would give.
#include "scan/ahead.h"
#include "scan/scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace {

class NullObserver : public scan::Observer {
public:
  void files_listed(size_t) override {}
  void file_started(const scan::File &) override {}
  void file_finished(size_t, size_t) override { ++finished; }
  void list_written() override {}
  size_t finished = 0;
};

class Folder : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / "dedupe-pipeline-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << strerror(errno);
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string &name, const std::string &content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // The redundant copies the slow way: a full fingerprint of every file.
  std::set<std::string> copies_by_full_fingerprints() {
    std::set<std::string> copies, seen;
    for (const scan::File &f : scan::list_regular_files(dir_)) {
      std::string fp = scan::fingerprint(f.path);
      if (!seen.insert(fp).second)
        copies.insert(f.path);
    }
    return copies;
  }
  std::set<std::string> copies_by_scan() {
    NullObserver observer;
    int null_fd = open("/dev/null", O_WRONLY);
    scan::Result r = scan::run(dir_, observer, null_fd);
    close(null_fd);
    EXPECT_EQ(observer.finished, r.files.size());
    std::set<std::string> copies;
    for (const scan::Copy &c : r.copies)
      copies.insert(r.files[c.index].path);
    return copies;
  }
  fs::path dir_;
};

TEST_F(Folder, OnlyFilesThatMayHaveACopyAreFingerprinted) {
  const std::string block(8192, 'b');
  struct Entry {
    const char *name;
    std::string content;
    bool wanted;
  } entries[] = {
      {"unique-size", "abc", false},
      {"small-a", "12345", true}, // same size, different content: both
      {"small-b", "54321", true}, // fit in one block, so both are hashed
      {"empty-1", "", true},
      {"empty-2", "", true},
      {"big-same-start-1", block + "tail-1", true},
      {"big-same-start-2", block + "tail-2", true},
      {"big-other-start", std::string(8192, 'c') + "tail-3", false},
  };
  for (const Entry &e : entries)
    put(e.name, e.content);
  std::vector<scan::File> files = scan::list_regular_files(dir_);
  for (unsigned threads : {1u, 4u}) {
    std::vector<char> wanted = scan::worth_fingerprinting(files, threads);
    for (size_t k = 0; k < files.size(); ++k) {
      std::string name = fs::path(files[k].path).filename();
      for (const Entry &e : entries)
        if (name == e.name) {
          EXPECT_EQ(bool(wanted[k]), e.wanted) << name << " " << threads;
        }
    }
  }
}

// Sizes, first blocks and contents that collide in every combination.
TEST_F(Folder, ScanFindsExactlyTheCopiesThatFullFingerprintsFind) {
  std::mt19937 rng(20261220);
  std::vector<std::string> originals;
  for (int i = 0; i < 60; ++i) {
    size_t size =
        std::vector<size_t>{0, 1, 100, 8191, 8192, 8193, 20000}[rng() % 7];
    std::string s(size, '\0');
    for (auto &c : s)
      c = static_cast<char>('a' + rng() % 3);
    // Large files mostly share their first block, then differ late.
    if (size > 8192 && rng() % 2) {
      std::fill(s.begin(), s.begin() + 8192, 'z');
      s.back() = static_cast<char>('a' + rng() % 2);
    }
    originals.push_back(s);
  }
  for (int i = 0; i < 200; ++i)
    put("f" + std::to_string(i), originals[rng() % originals.size()]);
  EXPECT_EQ(copies_by_scan(), copies_by_full_fingerprints());
}

TEST_F(Folder, TakenInListingOrderWhateverTheReaders) {
  for (int i = 0; i < 50; ++i)
    put("f" + std::to_string(i), std::to_string(i % 7));
  put("gone", "x");
  std::vector<scan::File> files = scan::list_regular_files(dir_);
  fs::remove(dir_ / "gone");
  std::vector<char> wanted(files.size(), 1);
  for (unsigned readers : {1u, 3u, 16u}) {
    SCOPED_TRACE(readers);
    scan::FingerprintsAhead ahead(files, wanted, readers);
    for (size_t k = 0; k < files.size(); ++k) {
      std::string got = ahead.take(k);
      if (fs::path(files[k].path).filename() == "gone")
        EXPECT_EQ(got, scan::placeholder(k));
      else
        EXPECT_EQ(got, scan::fingerprint(files[k].path));
    }
  }
}

TEST_F(Folder, StoppingEarlyDoesNotWaitForTheRestAndReadsGiveTheSameDigest) {
  put("big", std::string(32 << 20, 'q'));
  for (int i = 0; i < 20; ++i)
    put("f" + std::to_string(i), "same");
  std::vector<scan::File> files = scan::list_regular_files(dir_);
  std::vector<char> wanted(files.size(), 1);
  {
    scan::FingerprintsAhead ahead(files, wanted, 2);
    ahead.take(0);
  } // leaving without taking the rest must join cleanly
  scan::DiskTurn turn;
  std::atomic<bool> cancel{false};
  EXPECT_EQ(scan::fingerprint((dir_ / "big").string(), &turn, &cancel),
            scan::fingerprint((dir_ / "big").string()));
  cancel = true;
  EXPECT_THROW(scan::fingerprint((dir_ / "big").string(), &turn, &cancel),
               std::runtime_error);
}

// A partly cached block comes back in pieces, as a pipe's content does.
TEST_F(Folder, FirstBlockIsReadWholeWhateverThePiecesItComesIn) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    [[maybe_unused]] ssize_t n = write(fd, "abc", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = write(fd, "def", 3);
    close(fd);
  });
  int fd = open(fifo.c_str(), O_RDONLY);
  char buf[16];
  scan::DiskTurn turn;
  ssize_t got = scan::read_full(fd, buf, sizeof buf, &turn);
  close(fd);
  writer.join();
  ASSERT_EQ(got, 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

} // namespace
