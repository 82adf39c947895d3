// Files changed, swapped or planted by somebody else while a run goes on:
// nothing whose content exists nowhere else may be deleted, nothing may hang,
// and nothing may be written through a planted name.
#include "concurrency/reads_at_once.h"
#include "platform/testing.h"
#include "report/logfile.h"
#include "scan/remove.h"
#include "scan/scan.h"
#include "support/core.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::log_name_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Runs `at_listing` once the folder is listed, before any file is read, and
// `at_end` after the last file's fingerprint.
class Hooks : public scan::Observer {
public:
  std::function<void()> at_listing = [] {};
  std::function<void()> at_end = [] {};
  void files_listed(size_t) override { at_listing(); }
  void list_written() override { at_end(); }
};

scan::Result scan_with(const std::string &folder, Hooks &hooks) {
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  scan::Result r = scan::run(folder, hooks, null_fd);
  close(null_fd);
  return r;
}

// Two names in the folder in the order its listing gives them, whatever the
// file system: the first listed is the one a removal keeps.
std::pair<std::string, std::string> listed_pair(const TempDir &dir) {
  write_file(dir / "p", "same");
  write_file(dir / "q", "same");
  const auto names = testsupport::list_names(dir.path());
  return {dir / names.at(0), dir / names.at(1)};
}

void move(const std::string &from, const std::string &to) {
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

TEST(Hostile, AFileSwappedUnderItsNameIsNeverDeletedForAnotherOnesContent) {
  // The content under a name is swapped away for a copy of the other file's,
  // and back again, at the points a removal trusts: while the files are read,
  // and between the reading and the deletion. Whichever name it is, both
  // contents must survive.
  struct Case {
    const char *what;
    bool swap_kept;     // the first-listed name rather than the later one
    bool while_reading; // swapped away before the reads, back after them
  };
  const Case cases[] = {
      {"later name, while read", false, true},
      {"first name, while read", true, true},
      {"later name, before deletion", false, false},
      {"first name, before deletion", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto names = listed_pair(dir);
    const std::string first = names.first, later = names.second;
    // Equal sizes and first blocks, so that only a full read tells them
    // apart.
    const std::string x(20000, 'x'), y = std::string(19999, 'x') + "y";
    write_file(first, x);
    write_file(later, c.while_reading ? y : x);
    const std::string victim = c.swap_kept ? first : later;
    const std::string other = c.swap_kept ? later : first;
    const std::string aside = dir / ".aside";
    const std::string original = read_file(victim);
    auto swap_away = [&] {
      move(victim, aside);
      write_file(victim, read_file(other));
    };
    auto swap_back = [&] { move(aside, victim); };

    Hooks hooks;
    if (c.while_reading) {
      hooks.at_listing = swap_away;
      hooks.at_end = swap_back;
    }
    scan::Result r = scan_with(dir.path(), hooks);
    if (c.while_reading) {
      // The swapped name was read as another file: no fingerprint of it may
      // stand for the listed one.
      EXPECT_TRUE(r.copies.empty());
    } else {
      // A real copy, checked now by something that is no longer there.
      ASSERT_EQ(r.copies.size(), 1u);
      move(victim, aside);
      write_file(victim, y);
    }
    testing::internal::CaptureStderr();
    scan::delete_copies(r);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.while_reading)
      swap_back();

    ASSERT_TRUE(testsupport::entry_exists(victim));
    EXPECT_EQ(read_file(victim), original);
    ASSERT_TRUE(testsupport::entry_exists(other));
    if (!c.while_reading) {
      EXPECT_NE(err.find("kept"), std::string::npos) << err;
    }
  }
}

TEST(Hostile, AChangeThatKeepsTheModificationTimeIsSeenBeforeDeleting) {
  // A write through a shared mapping into a page that is already dirty
  // changes the content without touching the file's times.
  TempDir dir;
  const auto names = listed_pair(dir);
  const std::string kept = names.first, copy = names.second;
  const std::string content(10000, 'k');
  write_file(kept, content);
  write_file(copy, content);
  int fd = open(kept.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void *map =
      mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  char *bytes = static_cast<char *>(map);
  bytes[0] = 'k'; // dirties the page; the times change now, before the scan

  scan::Result r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(r.copies.size(), 1u);
  bytes[0] = 'K';
  testing::internal::CaptureStderr();
  scan::delete_copies(r);
  const std::string err = testing::internal::GetCapturedStderr();
  munmap(map, content.size());
  close(fd);

  ASSERT_TRUE(testsupport::entry_exists(copy)) << err;
  EXPECT_EQ(read_file(copy), content);
  EXPECT_EQ(read_file(kept), "K" + content.substr(1));
}

TEST(Hostile, ALinkListedFirstIsNotKeptOverTheRealFiles) {
  // The link leads out of the folder: keeping it and deleting the real files
  // would leave the content only behind a link that dies with its target.
  TempDir outside, dir;
  write_file(outside / "target", "same");
  write_file(dir / "a", "same");
  write_file(dir / "b", "same");
  ASSERT_EQ(symlink((outside / "target").c_str(), (dir / "l").c_str()), 0);
  const platform::Folder folder(dir.path());
  scan::Result r;
  for (const char *name : {"l", "a", "b"}) {
    const platform::Entry e = folder.examine(name);
    ASSERT_TRUE(e.regular) << name;
    r.files.push_back({nullptr, dir / name, e.id, e.link});
    r.fingerprints.push_back(testsupport::fingerprint_from_text(
        testsupport::fingerprint(dir / name)));
  }
  r.copies = scan::find_copies(r.files, r.fingerprints);
  ASSERT_EQ(r.copies.size(), 2u);
  for (const scan::Copy &c : r.copies)
    EXPECT_EQ(c.kept, 1u) << "kept " << r.files[c.kept].path();

  scan::delete_copies(r);
  EXPECT_EQ(read_file(dir / "a"), "same");
  EXPECT_FALSE(testsupport::entry_exists(dir / "b"));
  EXPECT_FALSE(testsupport::entry_exists(dir / "l"));
  EXPECT_EQ(read_file(outside / "target"), "same");
}

TEST(Hostile, ACopyThatIsALinkToAReadOnlyFileIsOnlyUnlinked) {
  // Only the link is removed, so the mode of what it leads to is no reason
  // to stop the run.
  TempDir outside, dir;
  write_file(outside / "ro", "same", 0444);
  write_file(dir / "a", "same");
  ASSERT_EQ(symlink((outside / "ro").c_str(), (dir / "l").c_str()), 0);
  const platform::Folder folder(dir.path());
  scan::Result r;
  for (const char *name : {"a", "l"}) {
    const platform::Entry e = folder.examine(name);
    r.files.push_back({nullptr, dir / name, e.id, e.link});
    r.fingerprints.push_back(testsupport::fingerprint_from_text(
        testsupport::fingerprint(dir / name)));
  }
  r.copies = scan::find_copies(r.files, r.fingerprints);
  ASSERT_EQ(r.copies.size(), 1u);
  EXPECT_NO_THROW(scan::delete_copies(r));
  EXPECT_FALSE(testsupport::entry_exists(dir / "l"));
  EXPECT_EQ(read_file(outside / "ro"), "same");
}

TEST(Hostile, TheCacheProbeNeverEndsAFileOrFailsIt) {
  // Equal in their first 16 KiB, different after: a probe answering 0 early
  // must not make them equal. Two equal files must stay equal when the probe
  // is refused altogether.
  TempDir dir;
  const std::string head(16384, 'h');
  write_file(dir / "a", head + "tail a");
  write_file(dir / "b", head + "tail b");
  write_file(dir / "c", head + "tail a");
  const std::string a = testsupport::fingerprint(dir / "a");
  for (platform::CacheProbe probe :
       {platform::CacheProbe::ends_early, platform::CacheProbe::refused,
        platform::CacheProbe::short_reads}) {
    SCOPED_TRACE(static_cast<int>(probe));
    platform::set_cache_probe(probe);
    concurrency::ReadsAtOnce queue;
    const std::string fa = testsupport::fingerprint(dir / "a", &queue);
    const std::string fb = testsupport::fingerprint(dir / "b", &queue);
    const std::string fc = testsupport::fingerprint(dir / "c", &queue);
    platform::set_cache_probe(platform::CacheProbe::system);
    EXPECT_EQ(fa, a);
    EXPECT_NE(fa, fb);
    EXPECT_EQ(fa, fc);
    EXPECT_TRUE(testsupport::is_fingerprint(fb)) << fb;
  }
}

TEST(Hostile, WhatIsPutInAListedFilesPlaceIsNeverRead) {
  // A FIFO would block the open, a link to /dev/zero would read for ever, a
  // file of procfs says size 0 and may never end; each gets a placeholder.
  struct Case {
    const char *what;
    std::function<void(const std::string &)> plant;
  };
  const Case cases[] = {
      {"fifo",
       [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::string &p) {
         ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0);
       }},
      {"link to a procfs file",
       [](const std::string &p) {
         ASSERT_EQ(symlink("/proc/self/status", p.c_str()), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto names = listed_pair(dir);
    const std::string first = names.first, later = names.second;
    Hooks hooks;
    hooks.at_listing = [&] {
      ASSERT_EQ(unlink(first.c_str()), 0);
      c.plant(first);
    };
    const scan::Result r = scan_with(dir.path(), hooks);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_TRUE(r.copies.empty());
    EXPECT_EQ(r.fingerprints[0], scan::placeholder(0));
    EXPECT_TRUE(r.fingerprints[1].names_content()) << r.fingerprints[1];
  }
}

TEST(Hostile, ALinkIntoProcfsListedAsAFileIsNeverRead) {
  TempDir dir;
  write_file(dir / "empty", "");
  ASSERT_EQ(symlink("/proc/self/status", (dir / "status").c_str()), 0);
  const scan::Result r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_TRUE(r.copies.empty());
  for (size_t k = 0; k < 2; ++k)
    if (r.files[k].link) {
      EXPECT_EQ(r.fingerprints[k], scan::placeholder(k));
    }
}

class HostileLog : public ::testing::Test {
protected:
  // Every name the log of this second or the next few could take.
  template <class F> void for_each_name(F f) {
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 5; ++t)
      f("log/" + std::to_string(t) + ".txt");
  }

  TempDir dir_;
  testsupport::InDir in_{dir_.path()};
};

TEST_F(HostileLog, AnEarlierLogOfTheSameSecondIsNeverOverwritten) {
  // A nested run writes its log in the same second as the run it interrupts.
  report::LogFile first;
  first.write("first");
  report::LogFile second;
  second.write("second");
  first.close();
  second.close();
  EXPECT_NE(first.relative_path(), second.relative_path());
  EXPECT_EQ(read_file(first.relative_path()), "first");
  EXPECT_EQ(read_file(second.relative_path()), "second");
  if (log_name_of(first).find('-') == std::string::npos) {
    EXPECT_EQ(log_name_of(second), log_name_of(first) + "-2");
  }
}

TEST_F(HostileLog, AFifoAtTheLogsNameNeitherBlocksNorIsWritten) {
  ASSERT_EQ(mkdir("log", 0755), 0);
  for_each_name(
      [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); });
  report::LogFile log;
  log.write("text");
  log.close();
  EXPECT_EQ(read_file(log.relative_path()), "text");
  EXPECT_NE(log_name_of(log).find("-2"), std::string::npos) << log_name_of(log);
}

TEST_F(HostileLog, LinksPlantedByAnotherUserAreNeverWrittenThrough) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as two users";
  // A shared working directory, as /tmp is: anybody may plant names in it.
  ASSERT_EQ(chmod(".", 01777), 0);
  ASSERT_EQ(mkdir("log", 01777), 0);
  ASSERT_EQ(chmod("log", 01777), 0);
  TempDir safe;
  const std::string victim = safe / "root-only";
  write_file(victim, "root's own", 0600);
  const std::string here = testsupport::current_dir();
  const testsupport::ChildOutcome planted = testsupport::as_nobody([&] {
    std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 5; ++t) {
      const std::string name = here + "/log/" + std::to_string(t) + ".txt";
      if (symlink(victim.c_str(), name.c_str()) != 0)
        throw std::runtime_error("cannot plant " + name);
    }
    return std::string("planted");
  });
  ASSERT_EQ(planted.exit_code, 0) << planted.text;

  report::LogFile log;
  log.write("look2026-01-01\r\n无重复文件");
  log.close();
  EXPECT_EQ(read_file(victim), "root's own");
  struct stat st {};
  ASSERT_EQ(lstat(log.relative_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_file(log.relative_path()), "look2026-01-01\r\n无重复文件");
}

TEST(Hostile, AScanWithoutAnyThreadToSpareStillFindsTheCopies) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to drop to a user with a thread limit";
  TempDir dir;
  const std::string big(50000, 'b');
  for (const char *n : {"a", "b", "c"})
    write_file(dir / n, big);
  write_file(dir / "d", std::string(50000, 'd'));
  const std::string folder = dir.path();
  const testsupport::ChildOutcome out = testsupport::as_nobody([&] {
    // This process alone: no thread can be started.
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0)
      throw std::runtime_error("cannot limit threads");
    const scan::Result r = testsupport::scan_quietly(folder);
    return std::to_string(r.copies.size());
  });
  EXPECT_EQ(out.exit_code, 0) << out.text;
  EXPECT_EQ(out.text, "2");
}

TEST(Hostile, ADeletionRefusedByTheFileSystemStopsThePass) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a read-only bind mount";
  TempDir dir, view;
  for (const char *n : {"a", "b"})
    write_file(dir / n, "same");
  if (mount(dir.path().c_str(), view.path().c_str(), nullptr, MS_BIND,
            nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  const bool ro = mount(nullptr, view.path().c_str(), nullptr,
                        MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  if (ro) {
    const scan::Result r = testsupport::scan_quietly(view.path());
    ASSERT_EQ(r.copies.size(), 1u);
    try {
      scan::delete_copies(r);
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error &e) {
      EXPECT_NE(std::string(e.what()).find(r.files[r.copies[0].index].path()),
                std::string::npos)
          << e.what();
    }
  }
  umount(view.path().c_str());
  if (!ro)
    GTEST_SKIP() << "cannot remount read-only here";
  EXPECT_EQ(read_file(dir / "a"), "same");
  EXPECT_EQ(read_file(dir / "b"), "same");
}

} // namespace
