// The removal's own safety steps, each fault placed at one step of one copy's
// deletion: a write-back with nowhere to go, an edit that puts the times
// back, a crash with a copy moved aside, a refusal in the middle of the pass.
// Whatever happens, every content that was in the folder is afterwards in a
// file the user can find, and the pass says where.
#include "platform/testing.h"
#include "scan/remove.h"
#include "scan/scan.h"
#include "scan/threads.h"
#include "support/core.h"
#include "support/odd_fs.h"
#include "support/staged_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

using testsupport::contents;
using testsupport::Pair;
using testsupport::pair_in;
using testsupport::past_a_clock_tick;
using testsupport::read_file;
using testsupport::scan_staged;
using testsupport::Staged;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Names beginning with `start` directly in `folder`.
std::vector<std::string> names_starting(const std::string &folder,
                                        const std::string &start) {
  std::vector<std::string> found;
  for (const std::string &n : testsupport::list_names(folder))
    if (n.rfind(start, 0) == 0)
      found.push_back(n);
  return found;
}

// An editor's save over `path`: a new file renamed over it.
void save_over(const std::string &path, const std::string &text) {
  write_file(path + ".new", text);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// `count` pairs of equal files, "k<i>" and "c<i>" holding "content <i>".
void make_pairs(const TempDir &dir, int count) {
  for (int i = 0; i < count; ++i) {
    write_file(dir / ("k" + std::to_string(i)), "content " + std::to_string(i));
    write_file(dir / ("c" + std::to_string(i)), "content " + std::to_string(i));
  }
}

TEST(Removal, AWriteBackWithNoRoomGoesWhereThereIsRoomAndSaysWhere) {
  // The kept file is saved over as its copy is deleted, and the folder is
  // full: the copy's old content goes to the log folder, else the temporary
  // folder, and the log names the copy as gone from the folder only then.
  const std::string same(5000, 'k');
  struct Case {
    const char *what;
    std::set<std::string> full; // "" the folder itself, else an elsewhere
    int lands;                  // index into elsewhere, -1 the folder
  };
  TempDir work;
  const std::vector<std::string> elsewhere = {work / "log", work / "tmp"};
  const Case cases[] = {
      {"room in the folder", {}, -1},
      {"folder full", {""}, 0},
      {"folder and log folder full", {"", elsewhere[0]}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Pair p = pair_in(dir, same);
    auto staged = std::make_shared<Staged>(dir.path());
    const scan::Result r = scan_staged(staged);
    ASSERT_EQ(r.copies.size(), 1u);
    staged->after_removal = [&](const std::string &) {
      past_a_clock_tick();
      save_over(p.kept, "edited");
    };
    staged->refuse_write_back = [&](const std::string &where) {
      return c.full.count(where) != 0;
    };
    scan::PassControl control;
    control.elsewhere = elsewhere;
    std::vector<size_t> deleted;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(scan::delete_copies(r, &deleted, control));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(p.kept), "edited");
    if (c.lands < 0) {
      EXPECT_EQ(read_file(p.copy), same);
      EXPECT_TRUE(deleted.empty());
      continue;
    }
    const std::string base = p.copy.substr(dir.path().size() + 1);
    const std::string at = elsewhere[static_cast<size_t>(c.lands)] + "/" + base;
    EXPECT_EQ(read_file(at), same) << err;
    EXPECT_NE(err.find("its content is now in '" + at + "'"), std::string::npos)
        << err;
    EXPECT_EQ(deleted, std::vector<size_t>{0}) << "gone from the folder";
    EXPECT_FALSE(testsupport::entry_exists(p.copy));
    unlink(at.c_str());
  }
}

TEST(Removal, AContentWithNowhereToGoIsHeldUntilThereIsRoomAndStopsThePass) {
  // Nothing can be written anywhere at first: the handle stays open, the
  // pass starts no other copy, and once room comes the content is back.
  TempDir dir;
  constexpr int kPairs = 30;
  make_pairs(dir, kPairs);
  auto staged = std::make_shared<Staged>(dir.path());
  const scan::Result r = scan_staged(staged);
  ASSERT_EQ(r.copies.size(), static_cast<size_t>(kPairs));
  // The first copy in the pass goes first; its kept file is saved over as
  // it goes. The others wait at their turn until it waits for room.
  const std::string first =
      testsupport::name_in(dir.path(), r.files[r.copies[0].index].path());
  const std::string first_kept = r.files[r.copies[0].kept].path();
  const std::string first_content = read_file(dir / first);
  std::atomic<int> refusals{0};
  staged->before_remove = [&](const std::string &name) {
    while (name != first && refusals < 4)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  staged->after_removal = [&](const std::string &name) {
    if (name != first)
      return;
    past_a_clock_tick();
    save_over(first_kept, "edited");
  };
  staged->refuse_write_back = [&](const std::string &) {
    return ++refusals <= 9; // three rounds of the folder and two elsewheres
  };
  scan::PassControl control;
  control.elsewhere = {dir / "log-full", dir / "tmp-full"};
  control.retry_every = std::chrono::milliseconds(20);
  std::vector<size_t> deleted;
  testing::internal::CaptureStderr();
  EXPECT_THROW(scan::delete_copies(r, &deleted, control), std::runtime_error);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("held open"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir / first), first_content) << err;
  // Every content is still in a file of the folder.
  const auto all = contents(dir.path());
  for (int i = 0; i < kPairs; ++i)
    EXPECT_GE(all.count("content " + std::to_string(i)), 1u) << i;
  // The copies under way on the other threads finished; none started after.
  const size_t threads = 8;
  EXPECT_LE(deleted.size(), threads - 1) << err;
  for (size_t i : deleted)
    EXPECT_NE(i, 0u);
  EXPECT_TRUE(names_starting(dir.path(), ".dedupe-").empty());
}

TEST(Removal, AnEditThatPutsTheTimesBackWhileTheCopyIsAsideKeepsIt) {
  // A program rewrites a file in place and puts its modification time back
  // (cp --preserve, rsync -t, touch -r), through a handle of its own, once
  // the copy is out of everybody else's reach: nothing is lost. Between the
  // last look and the move itself the edit would show nowhere, since the
  // move gives the file a status-change time of its own: that instant is the
  // window no look can close.
  const std::string same(4096, 's');
  const std::string edited = std::string(4095, 's') + 'E';
  struct Case {
    const char *what;
    bool edit_the_copy; // else the kept file
  };
  for (const Case &c :
       {Case{"the copy edited", true}, Case{"the kept file edited", false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Pair p = pair_in(dir, same);
    const int writer =
        open((c.edit_the_copy ? p.copy : p.kept).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto staged = std::make_shared<Staged>(dir.path());
    const scan::Result r = scan_staged(staged);
    ASSERT_EQ(r.copies.size(), 1u);
    staged->while_removing = [&](const std::string &) {
      struct stat st;
      ASSERT_EQ(fstat(writer, &st), 0);
      past_a_clock_tick();
      ASSERT_EQ(pwrite(writer, "E", 1, 4095), 1);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(futimens(writer, times), 0);
    };
    std::vector<size_t> deleted;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
    const std::string err = testing::internal::GetCapturedStderr();
    close(writer);
    EXPECT_TRUE(deleted.empty()) << err;
    EXPECT_EQ(read_file(p.copy), c.edit_the_copy ? edited : same) << err;
    EXPECT_EQ(read_file(p.kept), c.edit_the_copy ? same : edited);
  }
}

TEST(Removal, ASaveOverTheKeptFileWhileTheCopyIsAsideLeavesTheCopyUntouched) {
  // The last look before the deletion looks at the kept file again: a save
  // landing while the copy is aside keeps the copy as it is, the very file
  // (its other names stay joined to it), not a written-back duplicate.
  TempDir dir, outside;
  const Pair p = pair_in(dir, "same content");
  ASSERT_EQ(link(p.copy.c_str(), (outside / "second-name").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(p.copy.c_str(), &before), 0);
  auto staged = std::make_shared<Staged>(dir.path());
  const scan::Result r = scan_staged(staged);
  ASSERT_EQ(r.copies.size(), 1u);
  staged->while_removing = [&](const std::string &) {
    past_a_clock_tick();
    save_over(p.kept, "edited");
  };
  std::vector<size_t> deleted;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("put back as"), std::string::npos) << err;
  EXPECT_EQ(err.find("so it was put back"), std::string::npos) << err;
  struct stat after;
  ASSERT_EQ(stat(p.copy.c_str(), &after), 0) << err;
  EXPECT_EQ(after.st_ino, before.st_ino) << "written back, not kept";
  EXPECT_EQ(read_file(p.copy), "same content");
}

TEST(Removal, ANewcomerAtTheCopysNameWhileItIsAsideStaysWhole) {
  // A download lands at the copy's name while the copy is aside, and the
  // kept file changes, so the copy must come back: the newcomer is never
  // replaced, the copy comes back beside it.
  TempDir dir;
  const Pair p = pair_in(dir, "same content");
  auto staged = std::make_shared<Staged>(dir.path());
  const scan::Result r = scan_staged(staged);
  ASSERT_EQ(r.copies.size(), 1u);
  staged->while_removing = [&](const std::string &) {
    past_a_clock_tick();
    write_file(p.copy, "newcomer");
    save_over(p.kept, "edited");
  };
  std::vector<size_t> deleted;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(read_file(p.copy), "newcomer") << err;
  EXPECT_EQ(read_file(p.copy + ".restored"), "same content") << err;
  EXPECT_NE(err.find("it is back as '" + p.copy + ".restored'"),
            std::string::npos)
      << err;
}

TEST(Removal, ARunThatStillGoesKeepsWhatItMovedAsideFromASecondRun) {
  // A second instance scans the folder while the first has a copy aside:
  // the lock tells it that run still goes, so it puts nothing back from
  // under it, and the first run's deletion goes as it would alone.
  TempDir dir;
  const Pair p = pair_in(dir, "same content");
  auto staged = std::make_shared<Staged>(dir.path());
  const scan::Result r = scan_staged(staged);
  ASSERT_EQ(r.copies.size(), 1u);
  std::string second_err;
  size_t second_files = 0;
  staged->while_removing = [&](const std::string &) {
    testing::internal::CaptureStderr();
    second_files = testsupport::scan_quietly(dir.path()).files.size();
    second_err = testing::internal::GetCapturedStderr();
  };
  std::vector<size_t> deleted;
  EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
  EXPECT_EQ(second_err, "");
  EXPECT_EQ(second_files, 1u) << "the copy aside is none of its files";
  EXPECT_EQ(deleted, std::vector<size_t>{0});
  EXPECT_EQ(testsupport::list_names(dir.path()),
            std::vector<std::string>{p.kept.substr(dir.path().size() + 1)});
}

TEST(Removal, WhatACrashLeftAsideComesBackUnderItsNameAtTheNextRun) {
  // A removal killed with a copy moved aside, at each moment a kill can
  // fall: the next run of either command puts it back first, under its
  // name or beside a file that took the name meanwhile.
  struct Case {
    const char *what;
    bool name_taken;
    bool while_writing_back; // killed as it wrote the copy back
  };
  const Case cases[] = {
      {"killed with the copy aside", false, false},
      {"killed with the copy aside, its name taken since", true, false},
      {"killed as the copy was written back", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Pair p = pair_in(dir, "only copy of a download");
    scan::finish_idle_threads();
    platform::finish_background_closes();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto staged = std::make_shared<Staged>(dir.path());
      const scan::Result r = scan_staged(staged);
      if (c.while_writing_back) {
        staged->after_removal = [&](const std::string &) {
          save_over(p.kept, "edited");
        };
        staged->refuse_write_back = [&](const std::string &) {
          raise(SIGKILL);
          return true;
        };
      } else {
        staged->while_removing = [](const std::string &) { raise(SIGKILL); };
      }
      scan::delete_copies(r);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to be killed";
    ASSERT_EQ(names_starting(dir.path(), ".dedupe-").size(), 1u);
    if (c.name_taken)
      write_file(p.copy, "newcomer");
    testing::internal::CaptureStderr();
    const scan::Result again = testsupport::scan_quietly(dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(names_starting(dir.path(), ".dedupe-").empty()) << err;
    if (c.while_writing_back) {
      // The kill came before anything was written: the kept file's save
      // took the old content with it, and nothing else is left over.
      EXPECT_EQ(read_file(p.kept), "edited");
      continue;
    }
    EXPECT_NE(err.find("put back"), std::string::npos) << err;
    const std::string back = c.name_taken ? p.copy + ".restored" : p.copy;
    EXPECT_EQ(read_file(back), "only copy of a download") << err;
    if (c.name_taken) {
      EXPECT_EQ(read_file(p.copy), "newcomer");
    }
  }
}

TEST(Removal, ALeftoverUnderAPrivateNameIsNeverKeptOverAFileOfTheUsers) {
  // Whichever the file system lists first, the user's photo stays and the
  // hidden leftover (of a removal still running) is the copy.
  for (bool leftover_first : {true, false}) {
    SCOPED_TRACE(leftover_first ? "leftover made first" : "photo made first");
    TempDir dir;
    const std::string leftover =
        ".dedupe-" + std::to_string(getpid()) + "-7.removing";
    if (leftover_first)
      write_file(dir / leftover, "photo");
    write_file(dir / "photo.jpg", "photo");
    if (!leftover_first)
      write_file(dir / leftover, "photo");
    const scan::Result r = testsupport::scan_quietly(dir.path());
    ASSERT_EQ(r.copies.size(), 1u);
    EXPECT_EQ(r.files[r.copies[0].kept].path(), dir / "photo.jpg");
    EXPECT_EQ(r.files[r.copies[0].index].path(), dir / leftover);
  }
}

TEST(Removal, ARefusalInTheRoundOfLinksStopsTheRoundOfFiles) {
  TempDir dir, outside;
  write_file(dir / "a", "linked");
  write_file(dir / "b", "linked");
  write_file(outside / "out", "linked");
  ASSERT_EQ(symlink((outside / "out").c_str(), (dir / "to-b").c_str()), 0);
  write_file(dir / "x", "plain");
  write_file(dir / "y", "plain");
  auto staged = std::make_shared<Staged>(dir.path());
  const scan::Result r = scan_staged(staged);
  staged->before_remove = [&](const std::string &name) {
    if (name == "to-b")
      throw std::system_error(EPERM, std::generic_category(),
                              "cannot delete 'to-b'");
  };
  std::vector<size_t> deleted;
  testing::internal::CaptureStderr();
  EXPECT_THROW(scan::delete_copies(r, &deleted), std::system_error);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(deleted.empty());
  for (const char *n : {"a", "b", "to-b", "x", "y"})
    EXPECT_TRUE(testsupport::entry_exists(dir / n)) << n;
}

TEST(Removal, AFailedGroupStopsTheGroupsAfterItButNotThoseBefore) {
  // Many groups, the first failing at its turn (made read-only then): the
  // groups already under way on other threads finish; none after starts.
  TempDir dir;
  constexpr int kPairs = 40;
  make_pairs(dir, kPairs);
  auto staged = std::make_shared<Staged>(dir.path());
  const scan::Result r = scan_staged(staged);
  ASSERT_EQ(r.copies.size(), static_cast<size_t>(kPairs));
  const std::string first =
      testsupport::name_in(dir.path(), r.files[r.copies[0].index].path());
  // The groups the pass's threads take at once; the others only as one of
  // those ends, by then after the failure.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < r.copies.size(); ++i)
    position[testsupport::name_in(dir.path(),
                                  r.files[r.copies[i].index].path())] = i;
  const size_t at_once = 8;
  std::atomic<bool> failed{false};
  std::atomic<int> started_after{0};
  staged->before_remove = [&](const std::string &name) {
    if (name == first) {
      ASSERT_EQ(chmod((dir / name).c_str(), 0444), 0);
      failed = true;
      return;
    }
    if (position.at(name) >= at_once) {
      ++started_after;
      return;
    }
    // Under way before the failure, and held past the moment its thread
    // records it, so that none of these can end and take a later group
    // before the pass knows.
    while (!failed)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  std::vector<size_t> deleted;
  testing::internal::CaptureStderr();
  try {
    scan::delete_copies(r, &deleted);
    ADD_FAILURE() << "a read-only copy at its turn must stop the pass";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testsupport::entry_exists(dir / first));
  // Those held in their turn when the first failed were under way already.
  EXPECT_LT(deleted.size(), static_cast<size_t>(kPairs) / 2);
  EXPECT_EQ(started_after.load(), 0) << "groups after a failed one started";
  for (size_t i : deleted)
    EXPECT_NE(i, 0u);
}

TEST(Removal, TwoFilesShorterThanListedAreNotTheSame) {
  TempDir dir;
  write_file(dir / "a", "ab");
  write_file(dir / "b", "ab");
  const platform::Folder folder(dir.path());
  platform::ReadFile a(folder, "a"), b(folder, "b");
  EXPECT_FALSE(scan::same_content(a, b, 4));
  a.seek(0);
  b.seek(0);
  EXPECT_TRUE(scan::same_content(a, b, 2));
}

// A POSIX access control list as Linux stores it in an extended attribute:
// owner rw, a named user rw, group r, mask rw, others nothing.
std::string access_list() {
  std::string v;
  const auto le16 = [&](unsigned x) {
    v.push_back(static_cast<char>(x & 0xff));
    v.push_back(static_cast<char>(x >> 8));
  };
  const auto le32 = [&](unsigned x) {
    le16(x & 0xffff);
    le16(x >> 16);
  };
  le32(2);
  const struct {
    unsigned tag, perm, id;
  } entries[] = {{0x01, 6, 0xffffffff},
                 {0x02, 6, 65534},
                 {0x04, 4, 0xffffffff},
                 {0x10, 6, 0xffffffff},
                 {0x20, 0, 0xffffffff}};
  for (const auto &e : entries) {
    le16(e.tag);
    le16(e.perm);
    le32(e.id);
  }
  return v;
}

std::string xattr_of(const std::string &path, const char *key) {
  std::string v(256, '\0');
  const ssize_t n = getxattr(path.c_str(), key, v.data(), v.size());
  return n < 0 ? std::string() : v.substr(0, static_cast<size_t>(n));
}

TEST(Removal, AWrittenBackCopyHasItsAttributesAccessListAndModeBack) {
  TempDir dir;
  const Pair p = pair_in(dir, "same content");
  const std::string acl = access_list();
  if (setxattr(p.copy.c_str(), "user.origin", "camera", 6, 0) != 0 ||
      setxattr(p.copy.c_str(), "system.posix_acl_access", acl.data(),
               acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no extended attributes or access "
                    "lists: "
                 << std::strerror(errno);
  ASSERT_EQ(chmod(p.copy.c_str(), 04760), 0);
  const std::string acl_now = xattr_of(p.copy, "system.posix_acl_access");
  ASSERT_FALSE(acl_now.empty());
  struct stat before;
  ASSERT_EQ(stat(p.copy.c_str(), &before), 0);
  auto staged = std::make_shared<Staged>(dir.path());
  const scan::Result r = scan_staged(staged);
  ASSERT_EQ(r.copies.size(), 1u);
  staged->after_removal = [&](const std::string &) {
    past_a_clock_tick();
    save_over(p.kept, "edited");
  };
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(scan::delete_copies(r));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(read_file(p.copy), "same content") << err;
  EXPECT_EQ(err.find("without"), std::string::npos) << err;
  struct stat after;
  ASSERT_EQ(stat(p.copy.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(xattr_of(p.copy, "user.origin"), "camera");
  EXPECT_EQ(xattr_of(p.copy, "system.posix_acl_access"), acl_now);
}

} // namespace

namespace {

// Two files of equal content in `backing`, and the pair as the mirror of it
// names them.
struct Mirrored {
  Pair in_mirror, in_backing;
};
Mirrored mirrored_pair(const TempDir &backing, const std::string &mount,
                       const std::string &content) {
  write_file(backing / "a", content);
  write_file(backing / "b", content);
  const auto names = testsupport::list_names(mount);
  return {{mount + "/" + names.at(0), mount + "/" + names.at(1)},
          {backing / names.at(0), backing / names.at(1)}};
}

TEST(RemovalOnFuse, WhatTheFileSystemCannotDoSafelyIsNeverDone) {
  // FUSE of libfuse 2 has no rename that refuses to replace, and without
  // hard links either no copy can come back without risking to replace a
  // newcomer: none is moved. With links, one comes back beside a newcomer.
  struct Case {
    const char *what;
    std::vector<std::string> knobs;
    bool can_delete;
  };
  const Case cases[] = {{"no atomic rename, hard links", {}, true},
                        {"neither", {"no-link"}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir backing;
    testsupport::OddFolder fs =
        testsupport::OddFolder::mirror(backing.path(), c.knobs);
    if (!fs.problem().empty())
      GTEST_SKIP() << fs.problem();
    const Mirrored m = mirrored_pair(backing, fs.path(), "same content");
    auto staged = std::make_shared<Staged>(fs.path());
    const scan::Result r = scan_staged(staged);
    ASSERT_EQ(r.copies.size(), 1u);
    staged->while_removing = [&](const std::string &) {
      write_file(m.in_mirror.copy, "newcomer");
      save_over(m.in_mirror.kept, "edited");
    };
    std::vector<size_t> deleted;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(deleted.empty());
    if (c.can_delete) {
      EXPECT_EQ(read_file(m.in_backing.copy), "newcomer") << err;
      EXPECT_EQ(read_file(m.in_backing.copy + ".restored"), "same content")
          << err;
    } else {
      EXPECT_NE(err.find("cannot put a file back"), std::string::npos) << err;
      EXPECT_EQ(read_file(m.in_backing.copy), "same content");
    }
    EXPECT_TRUE(names_starting(backing.path(), ".dedupe-").empty());
  }
}

TEST(RemovalOnFuse, AnUnlinkTheFileSystemRefusesStopsThePassWithTheCopyBack) {
  TempDir backing;
  testsupport::OddFolder fs = testsupport::OddFolder::mirror(
      backing.path(), {"refuse-unlink=*.removing/moved/*"});
  if (!fs.problem().empty())
    GTEST_SKIP() << fs.problem();
  const Mirrored m = mirrored_pair(backing, fs.path(), "same content");
  const scan::Result r = testsupport::scan_quietly(fs.path());
  ASSERT_EQ(r.copies.size(), 1u);
  std::vector<size_t> deleted;
  testing::internal::CaptureStderr();
  EXPECT_THROW(scan::delete_copies(r, &deleted), std::system_error);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(deleted.empty());
  // Back under its name; what refuses every removal in our sub-folder
  // also keeps the sub-folder.
  EXPECT_EQ(read_file(m.in_backing.copy), "same content");
}

TEST(RemovalOnFuse, AKeptFileReplacedBehindTheAttributeCacheKeepsItsCopy) {
  // The kept file is replaced in the file system's own store while the
  // kernel still holds its old attributes: the look that decides the
  // deletion asks the file system, and the copy stays.
  TempDir backing;
  testsupport::OddFolder fs =
      testsupport::OddFolder::mirror(backing.path(), {"attr-timeout=60"});
  if (!fs.problem().empty())
    GTEST_SKIP() << fs.problem();
  const Mirrored m = mirrored_pair(backing, fs.path(), "same content");
  auto staged = std::make_shared<Staged>(fs.path());
  const scan::Result r = scan_staged(staged);
  ASSERT_EQ(r.copies.size(), 1u);
  staged->while_removing = [&](const std::string &) {
    save_over(m.in_backing.kept, "edited behind the cache");
  };
  std::vector<size_t> deleted;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(deleted.empty()) << err;
  EXPECT_EQ(read_file(m.in_backing.copy), "same content") << err;
}

} // namespace

namespace {

// What the scan and the pass have to say goes to their callers' hooks when
// they have one, in the very words standard error gets otherwise.
TEST(Removal, LinesGoToTheCallersHooksInsteadOfStandardError) {
  TempDir dir;
  const Pair p = pair_in(dir, "same");
  // A file that a removal of a process no longer running left beside the
  // others, as earlier versions did.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0)
    _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string hidden = ".dedupe-" + std::to_string(gone) + "-0.removing";
  write_file(dir / hidden, "left behind");
  struct Told : scan::Observer {
    std::vector<std::string> lines;
    void warn(const std::string &line) override { lines.push_back(line); }
  } observer;
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  testing::internal::CaptureStderr();
  const scan::Result r = scan::run(dir.path(), observer, out);
  std::string err = testing::internal::GetCapturedStderr();
  close(out);
  EXPECT_EQ(err, "");
  const std::string back = dir / (hidden.substr(1) + ".recovered");
  EXPECT_EQ(observer.lines,
            std::vector<std::string>{"put back '" + back +
                                     "', which an earlier removal had left "
                                     "under a hidden name"});
  EXPECT_EQ(read_file(back), "left behind");
  ASSERT_EQ(r.copies.size(), 1u);

  save_over(p.kept, "edited");
  std::vector<std::string> lines;
  std::mutex m;
  scan::PassControl control;
  control.warn = [&](const std::string &line) {
    const std::lock_guard<std::mutex> lock(m);
    lines.push_back(line);
  };
  std::vector<size_t> deleted;
  testing::internal::CaptureStderr();
  scan::delete_copies(r, &deleted, control);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(lines,
            std::vector<std::string>{"kept '" + p.copy + "': its original '" +
                                     p.kept + "' is gone or changed"});
  EXPECT_EQ(read_file(p.copy), "same");
}

} // namespace
