// Other programs at work in the folder while a removal runs, staged at the
// exact moment between two of our calls: an editor saving the kept file, a
// sync client renaming a download over a copy's name, a file that grows once
// opened. Whatever happens, no content that was in the folder may end up in
// none of its files, and the pass must say what it kept.
#include "concurrency/reads_at_once.h"
#include "platform/testing.h"
#include "scan/fingerprint_files.h"
#include "scan/read.h"
#include "scan/remove.h"
#include "scan/scan.h"
#include "scan/threads.h"
#include "support/core.h"
#include "support/odd_fs.h"
#include "support/staged_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

using testsupport::contents;
using testsupport::Pair;
using testsupport::pair_in;
using testsupport::past_a_clock_tick;
using testsupport::scan_staged;
using testsupport::Staged;

namespace {

// Runs the deletion pass on `r`, which must not throw; returns its lines on
// standard error, what it deleted in `deleted`.
std::string delete_telling(const scan::Result &r,
                           std::vector<size_t> &deleted) {
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
  return testing::internal::GetCapturedStderr();
}

bool holds(const std::multiset<std::string> &all, const std::string &text) {
  return all.count(text) != 0;
}

// Writes `text` over `path` in place, leaving its inode, size and times as
// they were but for the status-change time, which only the kernel sets: a
// `cp -p`, `rsync -t` or `touch -r` does that.
void rewrite_keeping_times(const std::string &path, const std::string &text) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0),
            static_cast<ssize_t>(text.size()));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

TEST(Race, WhatChangesBetweenTheVerdictAndTheDeletionKeepsTheCopy) {
  // A pair among many files of its size is digested; a pair alone in its
  // size, small or past one read, is told apart by its bytes alone, with no
  // digest: either way the verdict is the pass's own.
  struct Shape {
    size_t size;
    size_t others; // files of the size with contents of their own
  };
  for (const Shape shape : {Shape{3000, scan::kWholeAtMost}, Shape{3000, 0},
                            Shape{3 * scan::kReadSize + 7, 0}}) {
    const size_t size = shape.size;
    SCOPED_TRACE(std::to_string(size) + " with " +
                 std::to_string(shape.others) + " others");
    const std::string same(size, 's');
    const std::string edited = std::string(size - 1, 's') + 'E'; // same size
    struct Case {
      const char *what;
      std::function<void(const Pair &)> act;
      const char *why; // in the line on standard error
    };
    const Case cases[] = {
        {"kept file rewritten in place",
         [&](const Pair &p) { write_file(p.kept, edited); }, "original"},
        {"kept file rewritten, its times put back",
         [&](const Pair &p) { rewrite_keeping_times(p.kept, edited); },
         "original"},
        {"kept file saved over by an editor (new file renamed over it)",
         [&](const Pair &p) {
           write_file(p.kept + ".tmp", edited);
           ASSERT_EQ(rename((p.kept + ".tmp").c_str(), p.kept.c_str()), 0);
         },
         "original"},
        {"kept file deleted",
         [&](const Pair &p) { ASSERT_EQ(unlink(p.kept.c_str()), 0); },
         "original"},
        {"kept file replaced by a link to the copy",
         [&](const Pair &p) {
           ASSERT_EQ(unlink(p.kept.c_str()), 0);
           ASSERT_EQ(symlink(p.copy.c_str(), p.kept.c_str()), 0);
         },
         "original"},
        {"copy rewritten in place, same size",
         [&](const Pair &p) { write_file(p.copy, edited); }, "changed"},
        {"copy rewritten, its times put back",
         [&](const Pair &p) { rewrite_keeping_times(p.copy, edited); },
         "changed"},
        {"copy grown", [&](const Pair &p) { write_file(p.copy, same + "+"); },
         "changed"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempDir dir;
      const Pair p = pair_in(dir, same);
      for (size_t i = 0; i < shape.others; ++i)
        write_file(dir / ("other-" + std::to_string(i)),
                   std::string(size, static_cast<char>('a' + i)));
      auto staged = std::make_shared<Staged>(dir.path());
      const scan::Result r = scan_staged(staged);
      ASSERT_EQ(r.copies.size(), 1u);
      EXPECT_EQ(r.fingerprints[r.copies[0].index].is_digest(),
                shape.others > 0);
      const std::string copy_name = p.copy.substr(p.copy.rfind('/') + 1);
      staged->before_remove = [&](const std::string &name) {
        if (name == copy_name) {
          past_a_clock_tick();
          c.act(p);
        }
      };
      std::vector<size_t> deleted;
      const std::string err = delete_telling(r, deleted);
      EXPECT_TRUE(deleted.empty());
      EXPECT_NE(err.find("kept '" + p.copy + "'"), std::string::npos) << err;
      EXPECT_NE(err.find(c.why), std::string::npos) << err;
      // Nothing that was there is lost: the edited content, and the original
      // one where the kept file no longer holds it.
      const auto now = contents(dir.path());
      EXPECT_TRUE(holds(now, same)) << "the original content is gone";
      EXPECT_EQ(read_file(p.copy).substr(0, 2999), same.substr(0, 2999));
    }
  }
}

TEST(Race, AnEditAsTheCopyIsDeletedPutsTheCopyBack) {
  // The last looks and the deletion are separate calls: an editor's save
  // landing between them shows only once the copy is gone, whose handle
  // still holds the content. It comes back under its name, as it was then.
  const std::string same(3000, 's');
  const std::string edited = std::string(2999, 's') + 'E';
  int writer = -1; // the copy held open by another program
  struct Case {
    const char *what;
    std::function<void(const Pair &)> act;
    bool name_taken;         // a newcomer under the copy's name by then
    const std::string &back; // the content that must come back
  };
  const Case cases[] = {
      {"kept file rewritten, its times put back",
       [&](const Pair &p) { rewrite_keeping_times(p.kept, edited); }, false,
       same},
      {"kept file saved over by an editor",
       [&](const Pair &p) {
         write_file(p.kept + ".tmp", edited);
         ASSERT_EQ(rename((p.kept + ".tmp").c_str(), p.kept.c_str()), 0);
       },
       false, same},
      {"kept file deleted, a newcomer under the copy's name",
       [&](const Pair &p) {
         ASSERT_EQ(unlink(p.kept.c_str()), 0);
         write_file(p.copy, "newcomer");
       },
       true, same},
      {"copy written through a handle opened before",
       [&](const Pair &) { ASSERT_EQ(pwrite(writer, "E", 1, 2999), 1); }, false,
       edited},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Pair p = pair_in(dir, same);
    struct stat before;
    ASSERT_EQ(chmod(p.copy.c_str(), 0640), 0);
    ASSERT_EQ(stat(p.copy.c_str(), &before), 0);
    writer = open(p.copy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto staged = std::make_shared<Staged>(dir.path());
    const scan::Result r = scan_staged(staged);
    ASSERT_EQ(r.copies.size(), 1u);
    staged->after_removal = [&](const std::string &) {
      past_a_clock_tick();
      c.act(p);
    };
    std::vector<size_t> deleted;
    const std::string err = delete_telling(r, deleted);
    close(writer);
    EXPECT_TRUE(deleted.empty()) << "the log would name a file that is there";
    EXPECT_NE(err.find("kept '" + p.copy + "'"), std::string::npos) << err;
    EXPECT_NE(err.find("put back"), std::string::npos) << err;
    const std::string back = c.name_taken ? p.copy + ".restored" : p.copy;
    EXPECT_EQ(read_file(back), c.back);
    struct stat after;
    ASSERT_EQ(stat(back.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    if (&c.back == &same) {
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    if (c.name_taken) {
      EXPECT_EQ(read_file(p.copy), "newcomer");
    }
    for (const std::string &n : testsupport::list_names(dir.path()))
      EXPECT_EQ(n.find(".dedupe-"), std::string::npos) << "left: " << n;
  }
}

TEST(Race, ANameRenamedOverACopyIsNeverDeletedForIt) {
  // A download or a sync client finishing a file renames it over the name
  // of a copy, just before the copy's turn, or once the copy is out of the
  // way: the newcomer stays, whole.
  struct Case {
    const char *what;
    std::function<void(const std::string &)> Staged::*when;
    bool copy_goes; // the copy itself was moved aside before the newcomer came
  };
  for (const Case &c :
       {Case{"as its deletion starts", &Staged::before_remove, false},
        Case{"after the last checks", &Staged::at_remove, false},
        Case{"while the copy is moved aside", &Staged::while_removing, true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Pair p = pair_in(dir, "same");
    auto staged = std::make_shared<Staged>(dir.path());
    const scan::Result r = scan_staged(staged);
    ASSERT_EQ(r.copies.size(), 1u);
    // Of the copy's size and with its modification time, as a sync client
    // keeps a file's time: only which file it is tells it apart.
    struct stat st;
    ASSERT_EQ(stat(p.copy.c_str(), &st), 0);
    const auto rename_over = [&](const std::string &) {
      const std::string part = dir / "download.part";
      write_file(part, "SAME");
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, part.c_str(), times, 0), 0);
      ASSERT_EQ(rename(part.c_str(), p.copy.c_str()), 0);
    };
    (*staged).*c.when = rename_over;
    std::vector<size_t> deleted;
    const std::string err = delete_telling(r, deleted);
    EXPECT_EQ(read_file(p.copy), "SAME") << err;
    EXPECT_EQ(read_file(p.kept), "same");
    // Moved aside, the copy itself was still the one compared: it goes, and
    // only the newcomer is under its name. Before it, the newcomer is what
    // would have been moved, and it is no copy.
    EXPECT_EQ(deleted.size(), c.copy_goes ? 1u : 0u) << err;
    EXPECT_EQ(testsupport::list_names(dir.path()).size(), 2u)
        << "a private name was left behind";
  }
}

TEST(Race, TwoRunsThatKeepEachOthersCopyNeverDeleteBoth) {
  // A second instance, or a listing in another order, keeps the file this
  // run deletes and deletes the one it keeps. Its whole pass, landing at any
  // moment of ours, must leave the content in a file under its own name.
  struct Case {
    const char *what;
    std::function<void(const std::string &)> Staged::*when;
  };
  for (const Case &c :
       {Case{"as our deletion starts", &Staged::before_remove},
        Case{"after our last checks", &Staged::at_remove},
        Case{"while our copy is moved aside", &Staged::while_removing}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Pair p = pair_in(dir, "same");
    auto ours = std::make_shared<Staged>(dir.path());
    const scan::Result r = scan_staged(ours);
    ASSERT_EQ(r.copies.size(), 1u);
    // The other run: the same two files, kept and copy the other way round.
    scan::Result other = r;
    other.folder = std::make_shared<const platform::Folder>(dir.path());
    std::swap(other.copies[0].index, other.copies[0].kept);
    bool ran = false;
    (*ours).*c.when = [&](const std::string &) {
      if (ran)
        return;
      ran = true;
      scan::delete_copies(other);
    };
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(scan::delete_copies(r));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    const bool kept_there = testsupport::entry_exists(p.kept);
    const bool copy_there = testsupport::entry_exists(p.copy);
    EXPECT_TRUE(kept_there || copy_there) << "both went: " << err;
    if (kept_there) {
      EXPECT_EQ(read_file(p.kept), "same");
    }
    if (copy_there) {
      EXPECT_EQ(read_file(p.copy), "same");
    }
    EXPECT_EQ(testsupport::list_names(dir.path()).size(),
              size_t(kept_there) + size_t(copy_there))
        << "a private name was left behind";
  }
}

TEST(Race, OtherNamesOfAThinnedFileStillCountAsChangedByAnEdit) {
  // Two names of one file are both copies. Deleting the first moves the
  // file's status-change time; the second is checked against the time that
  // deletion left, not against none: an edit with its times put back, made
  // after that, keeps it.
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edited after the first name went" : "untouched");
    TempDir dir;
    write_file(dir / "a", "same");
    write_file(dir / "h1", "same");
    ASSERT_EQ(link((dir / "h1").c_str(), (dir / "h2").c_str()), 0);
    auto staged = std::make_shared<Staged>(dir.path());
    scan::Result r = scan_staged(staged);
    // The kept file first, whatever the listing's order.
    std::stable_partition(r.files.begin(), r.files.end(),
                          [](const scan::File &f) { return f.name == "a"; });
    r.fingerprints.assign(r.files.size(), scan::Fingerprint());
    for (size_t k = 0; k < r.files.size(); ++k)
      r.fingerprints[k] = testsupport::fingerprint_from_text(
          testsupport::fingerprint(r.files[k].path()));
    r.copies = scan::find_copies(r.files, r.fingerprints);
    ASSERT_EQ(r.copies.size(), 2u);
    int removals = 0;
    staged->before_remove = [&](const std::string &name) {
      if (++removals == 2 && edit) {
        past_a_clock_tick();
        rewrite_keeping_times(dir / name, "SAME");
      }
    };
    std::vector<size_t> deleted;
    const std::string err = delete_telling(r, deleted);
    EXPECT_EQ(deleted.size(), edit ? 1u : 2u) << err;
    if (edit)
      EXPECT_TRUE(holds(contents(dir.path()), "SAME")) << err;
    else
      EXPECT_EQ(err, "");
  }
}

TEST(Race, ARefusedDeletionStopsThePassAndSaysWhatWentBefore) {
  TempDir dir;
  for (const char *n : {"a", "b", "c"})
    write_file(dir / n, "same");
  auto staged = std::make_shared<Staged>(dir.path());
  const scan::Result r = scan_staged(staged);
  ASSERT_EQ(r.copies.size(), 2u);
  std::atomic<int> removals{0};
  staged->before_remove = [&](const std::string &name) {
    if (++removals == 2)
      throw std::system_error(EBUSY, std::generic_category(),
                              "cannot delete '" + name + "'");
  };
  std::vector<size_t> deleted;
  EXPECT_THROW(scan::delete_copies(r, &deleted), std::system_error);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_FALSE(
      testsupport::entry_exists(r.files[r.copies[deleted[0]].index].path()));
  EXPECT_EQ(testsupport::list_names(dir.path()).size(), 2u);
}

TEST(Race, AFileThatGrowsOnceOpenedIsNoCopyAtAnyReadBoundary) {
  // The last read asks one byte more than is left; a file whose size is a
  // whole number of reads must not slip through.
  const size_t sizes[] = {
      1,
      7, // a whole number of the cache probe's short answers
      14,
      scan::kReadSize - 1,
      scan::kReadSize,
      scan::kReadSize + 1,
      2 * scan::kReadSize,
      scan::kCompareBlock - 1,
      scan::kCompareBlock,
      scan::kCompareBlock + 1,
  };
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    TempDir dir;
    const std::string content(size, 'g');
    write_file(dir / "a", content);
    write_file(dir / "b", content);
    auto staged = std::make_shared<Staged>(dir.path());
    scan::File a{std::make_shared<const std::string>(dir.path()), "a", {}};
    ASSERT_TRUE(testsupport::regular_file(dir / "a", &a.id));
    // Grown after the open, so the handle's size still says the old one.
    std::once_flag grown;
    staged->after_open = [&](const std::string &name) {
      if (name == "a")
        std::call_once(grown, [&] { write_file(dir / "a", content + "!"); });
    };
    const scan::Outcome<scan::Fingerprint> longer =
        scan::fingerprint(*staged, a);
    EXPECT_TRUE(!longer &&
                longer.failure().kind == scan::Failure::Kind::changed)
        << "the fingerprint read past its listed size unnoticed";
    // Through the page cache, whose answers may come back short anywhere:
    // one that ends exactly at the listed size says nothing of the end. (Its
    // stand-in answers 7 bytes at a time: no need to try the big sizes.)
    if (size <= 2 * scan::kReadSize) {
      write_file(dir / "a", content);
      ASSERT_TRUE(testsupport::regular_file(dir / "a", &a.id));
      std::once_flag grown_again;
      staged->after_open = [&](const std::string &name) {
        if (name == "a")
          std::call_once(grown_again,
                         [&] { write_file(dir / "a", content + "!"); });
      };
      platform::set_cache_probe(platform::CacheProbe::short_reads);
      concurrency::ReadsAtOnce queue;
      const scan::Outcome<scan::Fingerprint> cut =
          scan::fingerprint(*staged, a, &queue);
      EXPECT_TRUE(!cut && cut.failure().kind == scan::Failure::Kind::changed)
          << "a short answer from the cache was taken for the end";
      platform::set_cache_probe(platform::CacheProbe::system);
    }

    write_file(dir / "a", content);
    platform::ReadFile x = staged->platform::Folder::open("a");
    platform::ReadFile y = staged->platform::Folder::open("b");
    EXPECT_TRUE(scan::same_content(x, y, size));
    platform::ReadFile x2 = staged->platform::Folder::open("a");
    platform::ReadFile y2 = staged->platform::Folder::open("b");
    write_file(dir / "b", content + "!");
    EXPECT_FALSE(scan::same_content(x2, y2, size))
        << "the comparison missed a file longer than listed";
  }
}

TEST(Race, TheComparisonSeesADifferenceInAnyByteOfAnyRead) {
  // Where a read ends, where the next begins, and the very last byte.
  const size_t block = scan::kCompareBlock;
  struct Case {
    size_t size, differs_at;
  };
  const Case cases[] = {
      {1, 0},
      {100, 99},
      {block, block - 1},
      {block + 1, block - 1},
      {block + 1, block},
      {2 * block + 7, block},
      {2 * block + 7, 2 * block + 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", byte " +
                 std::to_string(c.differs_at));
    TempDir dir;
    std::string content(c.size, 'c');
    write_file(dir / "a", content);
    content[c.differs_at] = 'D';
    write_file(dir / "b", content);
    platform::Folder folder(dir.path());
    platform::ReadFile x = folder.open("a"), y = folder.open("b");
    EXPECT_FALSE(scan::same_content(x, y, c.size));
  }
}

TEST(Race, FilesReadSideBySideGetThePlainFingerprintAtEveryReadBoundary) {
  // The fast path must agree with reading each file alone, above all where
  // its reads are cut, alone or with helpers that take the pieces of the
  // first file; a whole group, told apart by its bytes alone, where exactly
  // those digests are equal.
  const size_t piece = scan::kRingPiece;
  const size_t size = 2 * piece + 100000;
  for (size_t at :
       {size_t{0}, scan::kReadSize - 1, scan::kReadSize, scan::kReadSize + 1,
        piece - 1, piece, piece + 1, 2 * piece, size - 1}) {
    TempDir dir;
    std::string content(size, 'f');
    for (size_t i = 0; i < size; i += 997)
      content[i] = static_cast<char>('a' + i % 23);
    write_file(dir / "p", content);
    write_file(dir / "q", content);
    content[at] ^= 1;
    write_file(dir / "r", content);
    write_file(dir / "s", content);
    const scan::Result plain = testsupport::scan_quietly(dir.path());
    std::vector<std::string> expected;
    for (const scan::File &f : plain.files)
      expected.push_back(testsupport::fingerprint(f.path()));
    std::vector<size_t> members(plain.files.size());
    for (size_t i = 0; i < members.size(); ++i)
      members[i] = i;
    const platform::Folder folder(dir.path());
    for (unsigned helpers : {0u, 1u, 2u, 7u}) {
      SCOPED_TRACE("byte " + std::to_string(at) + ", helpers " +
                   std::to_string(helpers));
      const auto together = scan::fingerprints_side_by_side(
          folder, plain.files, members, nullptr, nullptr, helpers);
      for (size_t i = 0; i < members.size(); ++i)
        EXPECT_EQ(together[i].text(), expected[i]) << plain.files[i].name;
      const auto whole = scan::fingerprints_side_by_side(
          folder, plain.files, members, nullptr, nullptr, helpers, true);
      EXPECT_EQ(testsupport::classes_differ(whole, expected), "");
    }
  }
}

TEST(Race, LackingDescriptorsStopsTheScanInsteadOfHidingCopies) {
  TempDir dir;
  for (int i = 0; i < 40; ++i)
    write_file(dir / ("f" + std::to_string(i)), "same");
  auto staged = std::make_shared<Staged>(dir.path());
  std::atomic<int> opens{0};
  staged->refuse_open = [&](const std::string &) { return ++opens > 5; };
  EXPECT_THROW(scan_staged(staged), platform::OutOfResources);

  // The same under a real limit, in a child so that the limit stays there:
  // the scan finds every copy or fails, never fewer in silence. A
  // sanitizer's runtime needs descriptors of its own for its reports.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
#endif
  for (rlim_t limit : {7, 12, 20}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    platform::finish_background_closes();
    scan::finish_idle_threads();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(p[0]);
      const rlimit lim{limit, limit};
      setrlimit(RLIMIT_NOFILE, &lim);
      int code = 0;
      try {
        code =
            testsupport::scan_quietly(dir.path()).copies.size() == 39 ? 0 : 10;
      } catch (const std::exception &) {
        code = 20; // said so: the run stops with the system's reason
      }
      scan::finish_idle_threads();
      _exit(code);
    }
    close(p[1]);
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 20)
        << (WEXITSTATUS(status) == 10 ? "copies went missing in silence"
                                      : "the child failed");
  }
}

TEST(Race, AFolderTextHoldingANulNamesNoFolder) {
  // "outer\0/inner" must not be taken for "outer".
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "inner").c_str(), 0755), 0);
  write_file(dir / "x", "same");
  write_file(dir / "y", "same");
  const std::string text = dir.path() + std::string(1, '\0') + "/inner";
  scan::Observer progress;
  EXPECT_THROW(scan::run(text, progress), std::system_error);
  EXPECT_THROW(platform::Folder{text}, std::system_error);
  const platform::Folder here;
  EXPECT_FALSE(here.examine(dir / "x" + std::string(1, '\0')).regular);
  EXPECT_THROW(here.open(dir / "x" + std::string(1, '\0') + "y"),
               std::system_error);
  platform::WriteFile w;
  EXPECT_THROW(w.create_new(dir / "new" + std::string(1, '\0') + "x"),
               std::system_error);
  EXPECT_FALSE(testsupport::entry_exists(dir / "new"));
  EXPECT_EQ(testsupport::list_names(dir.path()).size(), 3u);
}

TEST(Race, FilesOfPseudoFileSystemsAreNeverTakenForCopies) {
  // Their sizes say 0 whatever they hold, and a read may never end.
  for (const char *folder : {"/proc/self", "/proc/sys/kernel", "/sys/kernel"}) {
    SCOPED_TRACE(folder);
    struct stat st;
    if (stat(folder, &st) != 0)
      continue;
    const scan::Result r = testsupport::scan_quietly(folder);
    EXPECT_FALSE(r.files.empty());
    EXPECT_TRUE(r.copies.empty());
    for (const scan::Fingerprint &f : r.fingerprints)
      EXPECT_FALSE(f.names_content()) << f;
  }
}

TEST(Race, AFileThatSaysItIsEmptyIsReadToBeSure) {
  // Network and FUSE file systems may report a size of 0 for files that
  // hold bytes: only the empty ones are copies of each other.
  testsupport::OddFolder odd({"empty1=empty", "empty2=empty",
                              "liar1=liar:one text", "liar2=liar:another"});
  if (!odd.problem().empty())
    GTEST_SKIP() << odd.problem();
  const scan::Result r = testsupport::scan_quietly(odd.path());
  ASSERT_EQ(r.files.size(), 4u);
  ASSERT_EQ(r.copies.size(), 1u);
  const std::string copy = r.files[r.copies[0].index].name.str();
  const std::string kept = r.files[r.copies[0].kept].name.str();
  EXPECT_EQ(copy.substr(0, 5), "empty");
  EXPECT_EQ(kept.substr(0, 5), "empty");
}

} // namespace
