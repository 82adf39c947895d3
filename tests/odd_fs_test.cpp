// The mirror mode of the FUSE test file system: what the removal tests on it
// rely on, so that a failure there is the removal's and not the mirror's.
#include "support/core.h"
#include "support/odd_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using testsupport::OddFolder;
using testsupport::TempDir;

namespace {

std::string error_name(int err) { return err == 0 ? "ok" : strerror(err); }

// The errno of a call that failed (returned less than 0), or 0.
template <typename Call> int outcome(Call call) {
  errno = 0;
  return call() < 0 ? errno : 0;
}

struct stat lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

TEST(OddFsMirror, EntriesContentAndAttributesMirrorBothWays) {
  TempDir backing;
  testsupport::write_file(backing / "a", "from the backing folder");
  OddFolder fs = OddFolder::mirror(backing.path());
  if (!fs.problem().empty())
    GTEST_SKIP() << fs.problem();
  const std::string m = fs.path();

  EXPECT_EQ(testsupport::read_file(m + "/a"), "from the backing folder");
  EXPECT_EQ(lstat_of(m + "/a").st_ino, lstat_of(backing / "a").st_ino);
  testsupport::write_file(m + "/b", "from the mount");
  EXPECT_EQ(testsupport::read_file(backing / "b"), "from the mount");
  EXPECT_EQ(testsupport::list_names(m).size(), 2u);
  // A listing gives the backing's inode numbers and types too.
  DIR *dir = opendir(m.c_str());
  ASSERT_NE(dir, nullptr) << strerror(errno);
  while (const dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    SCOPED_TRACE(e->d_name);
    EXPECT_EQ(e->d_ino, lstat_of(backing / e->d_name).st_ino);
    EXPECT_EQ(e->d_type, DT_REG);
  }
  closedir(dir);

  ASSERT_EQ(mkdir((m + "/d").c_str(), 0700), 0) << strerror(errno);
  ASSERT_EQ(rename((m + "/b").c_str(), (m + "/d/b").c_str()), 0);
  EXPECT_FALSE(testsupport::entry_exists(backing / "b"));
  EXPECT_EQ(testsupport::read_file(backing / "d/b"), "from the mount");
  EXPECT_EQ(lstat_of(backing / "d").st_mode & 07777, 0700u);

  ASSERT_EQ(symlink("a", (m + "/l").c_str()), 0) << strerror(errno);
  char target[16] = {};
  EXPECT_EQ(readlink((backing / "l").c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "a");

  ASSERT_EQ(chmod((m + "/a").c_str(), 0600), 0);
  EXPECT_EQ(lstat_of(backing / "a").st_mode & 07777, 0600u);
  const struct stat before = lstat_of(backing / "a");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, (m + "/a").c_str(), times, 0), 0);
  const struct stat after = lstat_of(backing / "a");
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 5);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

  ASSERT_EQ(setxattr((m + "/a").c_str(), "user.k", "v1", 2, 0), 0)
      << strerror(errno);
  char value[8] = {};
  EXPECT_EQ(getxattr((backing / "a").c_str(), "user.k", value, sizeof value),
            2);
  EXPECT_STREQ(value, "v1");
  char names[64] = {};
  EXPECT_EQ(listxattr((m + "/a").c_str(), names, sizeof names), 7);
  EXPECT_STREQ(names, "user.k");
  ASSERT_EQ(removexattr((m + "/a").c_str(), "user.k"), 0);
  EXPECT_EQ(getxattr((backing / "a").c_str(), "user.k", value, sizeof value),
            -1);

  // The removal checks a file it holds open after its name is gone.
  const int fd = open((m + "/a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(unlink((m + "/a").c_str()), 0) << strerror(errno);
  EXPECT_FALSE(testsupport::entry_exists(backing / "a"));
  for (const std::string &name : testsupport::list_names(backing.path()))
    EXPECT_EQ(name.find(".fuse_hidden"), std::string::npos) << name;
  char buf[64] = {};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 23) << strerror(errno);
  // libfuse 2 answers a stat of a node without a name only through a file
  // handle, and the kernel's fstat sends none: the unlink has dropped what
  // the kernel had cached, so the stat reaches the server and fails.
  struct stat st {};
  EXPECT_EQ(error_name(outcome([&] { return fstat(fd, &st); })),
            error_name(ENOENT));
  close(fd);

  ASSERT_EQ(unlink((m + "/d/b").c_str()), 0);
  EXPECT_EQ(rmdir((m + "/d").c_str()), 0) << strerror(errno);
  EXPECT_FALSE(testsupport::entry_exists(backing / "d"));
}

TEST(OddFsMirror, RefuseUnlinkRefusesExactlyWhatItMatches) {
  struct Case {
    std::vector<std::string> knobs;
    std::vector<std::pair<std::string, bool>> refused; // path, refused
  };
  const Case cases[] = {
      // Where the removal unlinks a copy it has moved aside.
      {{"refuse-unlink=*.removing/*"},
       {{".dedupe-7.removing/f", true}, {"f", false}, {"sub/f", false}}},
      // Without a "/", the base name, at any depth.
      {{"refuse-unlink=copy*"},
       {{"copy1", true},
        {"sub/copy2", true},
        {"keep", false},
        {"sub/keep", false},
        {"a-copy", false}}},
      {{"refuse-unlink=x", "refuse-unlink=y"},
       {{"x", true}, {"y", true}, {"z", false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.knobs[0]);
    TempDir backing;
    for (const auto &[path, refused] : c.refused) {
      const std::string::size_type slash = path.find('/');
      if (slash != std::string::npos)
        mkdir((backing / path.substr(0, slash)).c_str(), 0755);
      testsupport::write_file(backing / path, "x");
    }
    OddFolder fs = OddFolder::mirror(backing.path(), c.knobs);
    if (!fs.problem().empty())
      GTEST_SKIP() << fs.problem();
    for (const auto &[path, refused] : c.refused) {
      SCOPED_TRACE(path);
      const std::string at = fs.path() + "/" + path;
      // The rename before the unlink is never refused.
      ASSERT_EQ(rename(at.c_str(), (at + ".tmp").c_str()), 0);
      ASSERT_EQ(rename((at + ".tmp").c_str(), at.c_str()), 0);
      EXPECT_EQ(error_name(outcome([&] { return unlink(at.c_str()); })),
                error_name(refused ? EPERM : 0));
      EXPECT_EQ(testsupport::entry_exists(backing / path), refused);
    }
  }
}

TEST(OddFsMirror, LinkAndRenameWithoutReplacing) {
  // renameat2 with RENAME_NOREPLACE never reaches a libfuse 2 server: the
  // kernel answers EINVAL for a free name and EEXIST for a taken one, as
  // a network file system without it does.
  struct Case {
    std::vector<std::string> knobs;
    int link_error;
  };
  const Case cases[] = {{{}, 0}, {{"no-link"}, EPERM}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.knobs.empty() ? "no knobs" : c.knobs[0]);
    TempDir backing;
    testsupport::write_file(backing / "a", "a");
    testsupport::write_file(backing / "taken", "t");
    OddFolder fs = OddFolder::mirror(backing.path(), c.knobs);
    if (!fs.problem().empty())
      GTEST_SKIP() << fs.problem();
    const std::string a = fs.path() + "/a", b = fs.path() + "/b",
                      taken = fs.path() + "/taken";

    EXPECT_EQ(error_name(outcome([&] { return link(a.c_str(), b.c_str()); })),
              error_name(c.link_error));
    EXPECT_EQ(lstat_of(backing / "a").st_nlink, c.link_error ? 1u : 2u);
    unlink(b.c_str());

    EXPECT_EQ(error_name(outcome([&] {
                return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                                 RENAME_NOREPLACE);
              })),
              error_name(EINVAL));
    EXPECT_EQ(error_name(outcome([&] {
                return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, taken.c_str(),
                                 RENAME_NOREPLACE);
              })),
              error_name(EEXIST));
    EXPECT_EQ(testsupport::read_file(backing / "a"), "a");
    EXPECT_EQ(testsupport::read_file(backing / "taken"), "t");
    EXPECT_FALSE(testsupport::entry_exists(backing / "b"));
    // A plain rename replaces, as everywhere.
    ASSERT_EQ(rename(a.c_str(), taken.c_str()), 0) << strerror(errno);
    EXPECT_EQ(testsupport::read_file(backing / "taken"), "a");
  }
}

TEST(OddFsMirror, AttributeCacheHidesABackingChangeUntilForceSync) {
  struct Case {
    std::vector<std::string> knobs;
    bool hidden;
  };
  // The default timeout is 1 s; the steps below take milliseconds.
  const Case cases[] = {
      {{}, true}, {{"attr-timeout=60"}, true}, {{"attr-timeout=0"}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.knobs.empty() ? "no knobs" : c.knobs[0]);
    TempDir backing;
    testsupport::write_file(backing / "f", "abc");
    testsupport::write_file(backing / "g", "abc");
    OddFolder fs = OddFolder::mirror(backing.path(), c.knobs);
    if (!fs.problem().empty())
      GTEST_SKIP() << fs.problem();
    const std::string f = fs.path() + "/f", g = fs.path() + "/g";
    struct stat st {};
    ASSERT_EQ(fstatat(AT_FDCWD, f.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(st.st_size, 3);
    ASSERT_EQ(fstatat(AT_FDCWD, g.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    // In place: the same inode, other content and size.
    testsupport::write_file(backing / "f", "abcdefgh");
    testsupport::write_file(backing / "g", "abcdefgh");

    // Through the page cache, a read ends where the cached size does.
    EXPECT_EQ(testsupport::read_file(g), c.hidden ? "abc" : "abcdefgh");

    ASSERT_EQ(fstatat(AT_FDCWD, f.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_size, c.hidden ? 3 : 8);
    struct statx sx {};
    ASSERT_EQ(statx(AT_FDCWD, f.c_str(),
                    AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx),
              0)
        << strerror(errno);
    EXPECT_EQ(sx.stx_size, 8u);
    // What was fetched is what the cache holds from then on.
    ASSERT_EQ(fstatat(AT_FDCWD, f.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_size, 8);
  }
}

// Reads `length` bytes at `offset` of `path` in a thread; the future holds
// pread's answer, or -errno.
std::future<long> read_in_thread(const std::string &path, size_t length,
                                 off_t offset) {
  std::packaged_task<long()> task([=] {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
      return static_cast<long>(-errno);
    std::vector<char> buf(length);
    const ssize_t n = pread(fd, buf.data(), length, offset);
    const long result = n < 0 ? -errno : static_cast<long>(n);
    close(fd);
    return result;
  });
  std::future<long> result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

TEST(OddFsMirror, StuckReadNeverReturnsUntilUnmounted) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string> knobs;
    off_t offset; // of a 4 KiB read of "stuck"
    bool stuck;
  };
  // A read that starts before stuck-from is answered in full, readahead
  // beyond it included.
  const Case cases[] = {
      {{"stuck-read=stuck*"}, 0, true},
      {{"stuck-read=stuck*", "stuck-from=262144"}, 0, false},
      {{"stuck-read=stuck*", "stuck-from=262144"}, 524288, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.knobs.back() + " at " + std::to_string(c.offset));
    TempDir backing;
    testsupport::write_file(backing / "stuck", std::string(1 << 20, 's'));
    testsupport::write_file(backing / "free", "free");
    OddFolder fs = OddFolder::mirror(backing.path(), c.knobs);
    if (!fs.problem().empty())
      GTEST_SKIP() << fs.problem();
    EXPECT_EQ(testsupport::read_file(fs.path() + "/free"), "free");
    std::future<long> read =
        read_in_thread(fs.path() + "/stuck", 4096, c.offset);
    if (!c.stuck) {
      ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(read.get(), 4096);
      continue;
    }
    EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
    fs.unmount();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_LT(read.get(), 0);
  }
}

TEST(OddFsMirror, AnotherUserMeetsTheModeBits) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir backing;
  ASSERT_EQ(chmod(backing.path().c_str(), 0777), 0);
  testsupport::write_file(backing / "roots", "r", 0644);
  OddFolder fs = OddFolder::mirror(backing.path());
  if (!fs.problem().empty())
    GTEST_SKIP() << fs.problem();
  const std::string m = fs.path();
  const testsupport::ChildOutcome out = testsupport::as_nobody([&] {
    std::string seen = testsupport::read_file(m + "/roots");
    seen += " " + error_name(outcome(
                      [&] { return open((m + "/roots").c_str(), O_WRONLY); }));
    testsupport::write_file(m + "/nobodys", "n");
    return seen;
  });
  EXPECT_EQ(out.exit_code, 0) << out.text;
  EXPECT_EQ(out.text, "r " + error_name(EACCES));
  EXPECT_EQ(lstat_of(backing / "nobodys").st_uid, 65534u);
  EXPECT_EQ(lstat_of(backing / "nobodys").st_gid, 65534u);
}

} // namespace
