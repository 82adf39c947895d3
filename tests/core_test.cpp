// The scan without a window: fingerprints, the duplicate search, the listing
// and the file list on standard output.
#include "scan/file_list.h"
#include "scan/listing.h"
#include "scan/scan.h"
#include "support/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

using testsupport::TempDir;

namespace {

// Digests of the fixtures' contents, worked out independently of the code
// under test (Python's hashlib).
const std::string kEmpty =
    "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";
const std::string kAbc =
    "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";
const std::string kA =
    "abd37534c7d9a2efb9465de931cd7055ffdb8879563ae98078d6d6d5";

// Bytes 0, 1, ..., 250, 0, 1, ...: no block of the file looks like another.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i % 251);
  return s;
}

// ---------------------------------------------------------------------------
// Fingerprints

TEST(Fingerprint, MatchesKnownSha224Digests) {
  // 8192 is one whole read request, so that file ends on an empty read; 8193
  // needs a third request for its last byte.
  struct Case {
    const char *what;
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"empty", "", kEmpty},
      {"abc", "abc", kAbc},
      {"1 byte", "a", kA},
      {"NUL byte", std::string("\0bc", 3),
       "9890d4a06b087b3375ed1ffd03e74aba926e6bb4acd86336c03a3b45"},
      {"8192 bytes", pattern(8192),
       "aaddded86c678ffdedad6daf22db490a19ee134ad0b2a7576c1e2c03"},
      {"8193 bytes", pattern(8193),
       "c404baa2bf8945a7fe9c2838df8c748973b2ab8c14cf319702bef95b"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "f";
    testsupport::write_file(path, c.content);
    EXPECT_EQ(testsupport::fingerprint(path), c.digest);
  }
}

TEST(Fingerprint, OneChangedByteAnywhereChangesIt) {
  // The first byte, the last byte of the first block, and the lone byte of
  // the last block.
  TempDir dir;
  const std::string base = pattern(8193);
  testsupport::write_file(dir / "base", base);
  const std::string digest = testsupport::fingerprint(dir / "base");
  for (size_t pos : {size_t{0}, size_t{8191}, size_t{8192}}) {
    SCOPED_TRACE("byte " + std::to_string(pos));
    std::string other = base;
    other[pos] = static_cast<char>(other[pos] ^ 1);
    testsupport::write_file(dir / "other", other);
    EXPECT_NE(testsupport::fingerprint(dir / "other"), digest);
  }
  testsupport::write_file(dir / "x", std::string_view("\0bc", 3));
  testsupport::write_file(dir / "y", std::string_view("\1bc", 3));
  EXPECT_NE(testsupport::fingerprint(dir / "x"),
            testsupport::fingerprint(dir / "y"));
}

TEST(Fingerprint, WhatIsNoRegularFileIsRefusedWithoutBlocking) {
  // Each of these would block in open() or read() for ever, or read without
  // end, if it were read like a file.
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/status", (dir / "proc").c_str()), 0);
  for (const char *name : {"fifo", "zero", "proc"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(testsupport::fingerprint(dir / name), std::exception);
  }
}

TEST(Fingerprint, FailuresThrowAndLeaveNothingOpen) {
  // A folder opens but cannot be read, so both the open and the read failure
  // paths are taken.
  TempDir dir;
  testsupport::write_file(dir / "ok", "abc");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  const size_t fds = testsupport::open_fd_count();
  for (const std::string &path : {dir / "missing", dir / "sub"}) {
    SCOPED_TRACE(path);
    try {
      testsupport::fingerprint(path);
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error &e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(testsupport::open_fd_count(), fds);
  }
  EXPECT_EQ(testsupport::fingerprint(dir / "ok"), kAbc);
  EXPECT_EQ(testsupport::open_fd_count(), fds);
}

TEST(Placeholder, NeverEqualsAnotherPlaceholderOrAFingerprint) {
  EXPECT_EQ(scan::placeholder(0), "0x");
  EXPECT_EQ(scan::placeholder(3), "3x");
  EXPECT_EQ(scan::placeholder(10), "10x");
  std::set<std::string> seen;
  for (size_t k = 0; k < 1000; ++k) {
    const std::string p = scan::placeholder(k);
    EXPECT_TRUE(seen.insert(p).second) << p;
    EXPECT_FALSE(testsupport::is_fingerprint(p)) << p;
  }
}

// ---------------------------------------------------------------------------
// Duplicate search on given fingerprints and file identities

using Pairs = std::vector<std::pair<size_t, size_t>>; // (copy, kept)

Pairs pairs_of(const std::vector<scan::Copy> &copies) {
  Pairs out;
  for (const scan::Copy &c : copies)
    out.emplace_back(c.index, c.kept);
  return out;
}

TEST(FindCopies, Table) {
  const std::string A = kAbc, B = kA, E = kEmpty;
  struct Case {
    const char *what;
    std::vector<std::string> fingerprints;
    // (device, inode) per file; a repeated pair is one file under two names.
    std::vector<std::pair<dev_t, ino_t>> ids;
    Pairs expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"all different", {A, B, E}, {{1, 1}, {1, 2}, {1, 3}}, {}},
      {"two equal: the later is the copy", {A, A}, {{1, 1}, {1, 2}}, {{1, 0}}},
      {"three equal: second and third, each once",
       {A, A, A},
       {{1, 1}, {1, 2}, {1, 3}},
       {{1, 0}, {2, 0}}},
      {"two interleaved groups",
       {A, B, A, B},
       {{1, 1}, {1, 2}, {1, 3}, {1, 4}},
       {{2, 0}, {3, 1}}},
      {"group behind a unique file",
       {B, A, E, A},
       {{1, 1}, {1, 2}, {1, 3}, {1, 4}},
       {{3, 1}}},
      {"two empty files", {E, E}, {{1, 1}, {1, 2}}, {{1, 0}}},
      {"placeholders in between",
       {A, "1x", A, "3x"},
       {{1, 1}, {1, 2}, {1, 3}, {1, 4}},
       {{2, 0}}},
      {"second name of the kept file", {A, A}, {{1, 7}, {1, 7}}, {}},
      {"second name of the kept file beside a real copy",
       {A, A, A},
       {{1, 7}, {1, 7}, {1, 8}},
       {{2, 0}}},
      {"two names of one copy: both are copies",
       {A, A, A},
       {{1, 7}, {1, 8}, {1, 8}},
       {{1, 0}, {2, 0}}},
      {"same inode on another device is another file",
       {A, A},
       {{1, 7}, {2, 7}},
       {{1, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<scan::File> files;
    for (auto [dev, ino] : c.ids) {
      scan::File f;
      f.name = "/d/" + std::to_string(files.size());
      f.id.device = dev;
      f.id.file = ino;
      files.push_back(f);
    }
    std::vector<scan::Fingerprint> fps;
    for (const std::string &text : c.fingerprints)
      fps.push_back(testsupport::fingerprint_from_text(text));
    EXPECT_EQ(pairs_of(scan::find_copies(files, fps)), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The whole scan over real folders

// One entry of a fixture folder. Links name an earlier entry of the table.
struct Entry {
  enum Kind { Plain, Symlink, Hardlink };
  std::string name;
  Kind kind;
  std::string content_or_target;
};

Entry file(std::string name, std::string content) {
  return {std::move(name), Entry::Plain, std::move(content)};
}
Entry symlink_to(std::string name, std::string target) {
  return {std::move(name), Entry::Symlink, std::move(target)};
}
Entry hardlink_to(std::string name, std::string target) {
  return {std::move(name), Entry::Hardlink, std::move(target)};
}

void build(const TempDir &dir, const std::vector<Entry> &entries) {
  for (const Entry &e : entries) {
    const std::string path = dir / e.name;
    switch (e.kind) {
    case Entry::Plain:
      testsupport::write_file(path, e.content_or_target);
      break;
    case Entry::Symlink:
      ASSERT_EQ(symlink(e.content_or_target.c_str(), path.c_str()), 0) << path;
      break;
    case Entry::Hardlink:
      ASSERT_EQ(link((dir / e.content_or_target).c_str(), path.c_str()), 0)
          << path;
      break;
    }
  }
}

// The copies a scan must report, by name: of every group of entries with
// equal content, the one listed first stays, and every other one is a copy
// unless it is that very file under another name. Listing order is the
// file system's, so it is taken from the listing.
std::map<std::string, std::string>
expected_copies(const std::vector<Entry> &entries,
                const std::vector<std::string> &listed) {
  std::map<std::string, const Entry *> by_name;
  for (const Entry &e : entries)
    by_name[e.name] = &e;
  auto file_of = [&](const std::string &name) {
    const Entry *e = by_name.at(name);
    return e->kind == Entry::Plain ? name : e->content_or_target;
  };
  std::map<std::string, std::string> first_by_content;
  std::map<std::string, std::string> copies;
  for (const std::string &name : listed) {
    const std::string which = file_of(name);
    const std::string &content = by_name.at(which)->content_or_target;
    auto [it, first] = first_by_content.emplace(content, name);
    if (!first && file_of(it->second) != which)
      copies[name] = it->second;
  }
  return copies;
}

TEST(Scan, FindsCopiesInRealFolders) {
  struct Case {
    const char *what;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"no copies", {file("a", "1"), file("b", "2"), file("c", "")}},
      {"two equal", {file("a", "same"), file("b", "same")}},
      {"three equal",
       {file("a", "same"), file("b", "same"), file("c", "same")}},
      {"two groups",
       {file("a1", "A"), file("a2", "A"), file("b1", "B"), file("b2", "B"),
        file("u", "U")}},
      {"two empty files", {file("e1", ""), file("e2", "")}},
      {"hidden files take part", {file(".h", "same"), file("v", "same")}},
      {"symlink to a file of the folder is no copy",
       {file("a", "same"), symlink_to("l", "a")}},
      {"second hard link is no copy",
       {file("a", "same"), hardlink_to("h", "a")}},
      {"links beside a real copy",
       {file("a", "same"), symlink_to("l", "a"), hardlink_to("h", "a"),
        file("c", "same")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(build(dir, c.entries));
    const std::vector<std::string> listed = testsupport::list_names(dir.path());
    ASSERT_EQ(listed.size(), c.entries.size());

    const scan::Result r = testsupport::scan_quietly(dir.path());
    ASSERT_EQ(r.files.size(), listed.size());
    ASSERT_EQ(r.fingerprints.size(), listed.size());
    // Equal where the files' own digests are: each a digest, or the
    // fingerprint of an equal file named.
    std::vector<std::string> digests;
    for (size_t k = 0; k < listed.size(); ++k) {
      EXPECT_EQ(r.files[k].path(), dir / listed[k]);
      // Only a file whose size no other file shares may go unread; another
      // name of the same file is no other file.
      if (r.fingerprints[k].empty()) {
        for (size_t j = 0; j < listed.size(); ++j)
          EXPECT_TRUE(j == k || r.files[j].id.size != r.files[k].id.size ||
                      r.files[j].id.same_file(r.files[k].id))
              << listed[k] << " was not fingerprinted";
      }
      digests.push_back(r.fingerprints[k].empty()
                            ? ""
                            : testsupport::fingerprint(r.files[k].path()));
    }
    EXPECT_EQ(testsupport::classes_differ(r.fingerprints, digests), "");

    std::map<std::string, std::string> got;
    for (size_t i = 0; i < r.copies.size(); ++i) {
      const scan::Copy &cp = r.copies[i];
      ASSERT_LT(cp.index, r.files.size());
      ASSERT_LT(cp.kept, cp.index);
      if (i > 0) {
        EXPECT_LT(r.copies[i - 1].index, cp.index) << "repeated or unordered";
      }
      got[testsupport::name_in(dir.path(), r.files[cp.index].path())] =
          testsupport::name_in(dir.path(), r.files[cp.kept].path());
    }
    EXPECT_EQ(got, expected_copies(c.entries, listed));
  }
}

TEST(Scan, OnlyRegularFilesDirectlyInsideTakePart) {
  // The sub-folder holds copies of the folder's file; they must neither be
  // listed nor compared, and entries that are no regular file (even through a
  // link) are left out without failing the scan. A device stands for the
  // other kinds: it would read like an empty file.
  TempDir dir;
  testsupport::write_file(dir / "f", "same");
  testsupport::write_file(dir / ".hidden", "other");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  testsupport::write_file(dir / "sub/f", "same");
  testsupport::write_file(dir / "sub/g", "same");
  ASSERT_EQ(symlink("/dev/null", (dir / "device").c_str()), 0);
  testsupport::write_file(dir / "empty", "");
  ASSERT_EQ(symlink("sub", (dir / "to-sub").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

  const std::vector<std::string> listed = testsupport::list_names(dir.path());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"f", ".hidden", "empty", "sub", "device",
                                   "to-sub", "dangling"}));
  std::vector<std::string> regular;
  for (const std::string &n : listed)
    if (n == "f" || n == ".hidden" || n == "empty")
      regular.push_back(dir / n);

  const scan::Result r = testsupport::scan_quietly(dir.path());
  std::vector<std::string> paths;
  for (const scan::File &f : r.files)
    paths.push_back(f.path());
  EXPECT_EQ(paths, regular);
  EXPECT_TRUE(r.copies.empty());
  EXPECT_EQ(testsupport::read_file(dir / "sub/g"), "same");
}

TEST(Scan, PathsStartWithTheFolderTextAsGiven) {
  // Nothing is normalised: a trailing "/" doubles the separator, and a
  // relative text stays relative.
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  testsupport::write_file(dir / "d/a", "same");
  testsupport::write_file(dir / "d/b", "same");
  testsupport::write_file(dir / "d/c", "solo");
  const std::vector<std::string> listed = testsupport::list_names(dir / "d");

  testsupport::InDir in(dir.path());
  for (const std::string &text :
       {dir / "d", dir / "d/", dir.path() + "/./d", dir.path() + "//d",
        std::string("d"), std::string("./d/")}) {
    SCOPED_TRACE(text);
    scan::Result r;
    try {
      r = testsupport::scan_quietly(text);
    } catch (const std::exception &e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_EQ(r.files.size(), listed.size());
    for (size_t k = 0; k < listed.size(); ++k)
      EXPECT_EQ(r.files[k].path(), text + "/" + listed[k]);
    EXPECT_EQ(r.copies.size(), 1u);
  }
}

TEST(Name, KeepsItsBytesThroughCopiesAndMovesOfEitherForm) {
  // 23 bytes fit in place, 24 do not: every pair of forms, both ways.
  const std::vector<std::string> values{"",
                                        "a",
                                        std::string(15, 'b'),
                                        std::string(23, 'c'),
                                        std::string(24, 'd'),
                                        std::string("nul\0inside", 10),
                                        std::string(255, '\xff')};
  for (const std::string &a : values)
    for (const std::string &b : values) {
      SCOPED_TRACE(a.size());
      SCOPED_TRACE(b.size());
      const scan::Name na(a);
      scan::Name copied(na);
      EXPECT_EQ(copied.view(), a);
      scan::Name moved(std::move(copied));
      EXPECT_EQ(moved.view(), a);
      scan::Name target(b);
      target = na;
      EXPECT_EQ(target.view(), a);
      scan::Name other(b);
      target = std::move(other);
      EXPECT_EQ(target.view(), b);
      const scan::Name &same = target;
      target = same;
      EXPECT_EQ(target.view(), b);
      EXPECT_EQ(na.view(), a);
      EXPECT_EQ(na.size(), a.size());
    }
}

TEST(Scan, NamesOfEveryLengthKeepTheirBytes) {
  // Around the length that still fits in place, and among entries the
  // listing drops, so that the files kept are moved over them.
  TempDir dir;
  const std::vector<std::string> names{"a",
                                       std::string(22, 'b'),
                                       std::string(23, 'c'),
                                       std::string(24, 'd'),
                                       std::string(200, 'e'),
                                       "\xe4\xb8\xad\xe6\x96\x87 and \xff"};
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(mkdir((dir / ("sub" + std::to_string(i))).c_str(), 0755), 0);
    testsupport::write_file(dir / names[i], i % 2 ? "same" : std::to_string(i));
  }
  const scan::Result r = testsupport::scan_quietly(dir.path());
  std::set<std::string> paths;
  for (const scan::File &f : r.files)
    paths.insert(f.path());
  std::set<std::string> expected;
  for (const std::string &n : names)
    expected.insert(dir / n);
  EXPECT_EQ(paths, expected);
  ASSERT_EQ(r.copies.size(), 2u);
  for (const scan::Copy &c : r.copies)
    EXPECT_EQ(testsupport::read_file(r.files[c.index].path()), "same");
}

// Records the progress hooks as text, and what the file list held when the
// scan said it was written.
class Recorder : public scan::Observer {
public:
  explicit Recorder(std::string list_file = "")
      : list_file_(std::move(list_file)) {}
  std::vector<std::string> events;
  std::string list_at_written;

  void files_listed(size_t count) override {
    events.push_back("listed " + std::to_string(count));
  }
  void file_started(const scan::File &file) override {
    events.push_back("started " + file.path());
  }
  void file_finished(size_t position, size_t count) override {
    events.push_back("finished " + std::to_string(position) + "/" +
                     std::to_string(count));
  }
  void list_written() override {
    events.push_back("written");
    if (!list_file_.empty())
      list_at_written = testsupport::read_file(list_file_);
  }

private:
  std::string list_file_;
};

TEST(Scan, DrivesTheProgressHooksInOrder) {
  TempDir dir, out_dir;
  testsupport::write_file(dir / "a", "1");
  testsupport::write_file(dir / "b", "1");
  testsupport::write_file(dir / "c", "2");
  const std::string list = out_dir / "list";
  const int out = open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  Recorder rec(list);
  const scan::Result r = scan::run(dir.path(), rec, out);
  close(out);

  std::vector<std::string> expected{"listed 3"};
  std::string text;
  for (size_t k = 0; k < 3; ++k) {
    expected.push_back("started " + r.files[k].path());
    expected.push_back("finished " + std::to_string(k) + "/3");
    text += r.files[k].path() + "\n";
  }
  expected.push_back("written");
  EXPECT_EQ(rec.events, expected);
  EXPECT_EQ(rec.list_at_written, text);
}

TEST(Scan, EmptyFolderListsNothingAndWritesOneLineFeed) {
  TempDir dir, out_dir;
  ASSERT_EQ(mkdir((dir / "only-a-folder").c_str(), 0755), 0);
  const std::string list = out_dir / "list";
  const int out = open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  Recorder rec;
  const scan::Result r = scan::run(dir.path(), rec, out);
  close(out);
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.fingerprints.empty());
  EXPECT_TRUE(r.copies.empty());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"listed 0", "written"}));
  EXPECT_EQ(testsupport::read_file(list), "\n");
}

// Deletes one file of the folder when the first fingerprint is done, as a
// run nested in the progress refresh may.
class DeletingRecorder : public scan::Observer {
public:
  explicit DeletingRecorder(std::string victim) : victim_(std::move(victim)) {}
  void file_finished(size_t position, size_t) override {
    if (position == 0)
      unlink(victim_.c_str());
  }

private:
  std::string victim_;
};

TEST(Scan, FileGoneBeforeItsFingerprintGetsItsPlaceholder) {
  TempDir dir;
  for (const char *n : {"a", "b", "c"})
    testsupport::write_file(dir / n, "same");
  const std::vector<std::string> listed = testsupport::list_names(dir.path());
  const std::string victim = dir / listed[1];
  DeletingRecorder progress(victim);
  const int out = open("/dev/null", O_WRONLY);
  const scan::Result r = scan::run(dir.path(), progress, out);
  close(out);
  ASSERT_EQ(r.fingerprints.size(), 3u);
  EXPECT_EQ(r.fingerprints[0], r.fingerprints[2]);
  // Fingerprints are read ahead: a reader may have finished the file before
  // it went, and then it keeps its fingerprint (the deletion pass skips it
  // as absent); otherwise it gets its placeholder.
  if (r.fingerprints[1] == "1x") {
    EXPECT_EQ(pairs_of(r.copies), (Pairs{{2, 0}}));
  } else {
    EXPECT_EQ(r.fingerprints[1], r.fingerprints[0]);
    EXPECT_EQ(pairs_of(r.copies), (Pairs{{1, 0}, {2, 0}}));
  }
}

TEST(Scan, UnlistableFolderTextsThrowBeforeAnyProgress) {
  TempDir dir;
  testsupport::write_file(dir / "file", "x");
  struct Case {
    std::string text;
    int error;
  };
  const Case cases[] = {
      {"", ENOENT},
      {dir / "missing", ENOENT},
      {dir / "file", ENOTDIR},
      {dir / "file/", ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto expect_error = [&](const std::function<void()> &call) {
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), c.error) << e.what();
        EXPECT_NE(std::string(e.what()).find("'" + c.text + "'"),
                  std::string::npos)
            << e.what();
      }
    };
    expect_error([&] { testsupport::list_names(c.text); });
    expect_error([&] { testsupport::list_regular_files(c.text); });

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Recorder rec;
    expect_error([&] { scan::run(c.text, rec, p[1]); });
    close(p[1]);
    char byte;
    EXPECT_EQ(read(p[0], &byte, 1), 0) << "file list written";
    close(p[0]);
    EXPECT_TRUE(rec.events.empty());
  }
}

// ---------------------------------------------------------------------------
// The file list on standard output

TEST(WriteFileList, WritesThePathsAsBytes) {
  struct Case {
    const char *what;
    std::vector<std::string> paths;
    std::string bytes;
  };
  const Case cases[] = {
      {"none", {}, "\n"},
      {"one", {"/d/a"}, "/d/a\n"},
      {"two", {"a", "b"}, "a\nb\n"},
      {"names are bytes, not text",
       {"/d/\xff\xfe", "/d/新 文件", "/d/line\nbreak"},
       "/d/\xff\xfe\n/d/新 文件\n/d/line\nbreak\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<scan::File> files;
    for (const std::string &p : c.paths)
      files.push_back({nullptr, p, {}});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    scan::write_file_list(files, p[1]);
    close(p[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    EXPECT_EQ(got, c.bytes);
  }
}

TEST(WriteFileList, TwoListsWrittenAtOnceComeOutEachWhole) {
  // A run pressed during another writes its list while the other's writer
  // thread is still at it; a reader of standard output must see two lists.
  std::vector<scan::File> a, b;
  for (int i = 0; i < 40000; ++i) {
    a.push_back(
        {nullptr, "/first/" + std::string(60, 'a') + std::to_string(i), {}});
    b.push_back(
        {nullptr, "/second/" + std::string(60, 'b') + std::to_string(i), {}});
  }
  testsupport::TempDir dir;
  const int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::thread other([&] { scan::write_file_list(a, fd); });
  scan::write_file_list(b, fd);
  other.join();
  close(fd);
  const std::string got = testsupport::read_file(dir / "out");
  std::string list_a, list_b;
  for (const scan::File &f : a)
    list_a += f.name.str() + "\n";
  for (const scan::File &f : b)
    list_b += f.name.str() + "\n";
  EXPECT_TRUE(got == list_a + list_b || got == list_b + list_a)
      << "the lists are interleaved";
}

TEST(WriteFileList, FailedWriteThrows) {
  // Without this the closed pipe would kill the test instead of failing the
  // write; the program ignores the signal the same way.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<scan::File> files{{nullptr, "/d/a", {}}};
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  EXPECT_THROW(scan::write_file_list(files, p[1]), std::system_error);
  close(p[1]);

  const int ro = open("/dev/null", O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_THROW(scan::write_file_list(files, ro), std::system_error);
  close(ro);
}

TEST(WriteFileList, ScanStopsOnAFailedWrite) {
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  testsupport::write_file(dir / "a", "1");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  Recorder rec;
  EXPECT_THROW(scan::run(dir.path(), rec, p[1]), std::system_error);
  close(p[1]);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_NE(rec.events.back(), "written");
}

} // namespace
