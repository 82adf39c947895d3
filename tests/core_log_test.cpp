// The log: its text as bytes, the date, and the file in ./log.
#include "base/utf8.h"
#include "platform/platform.h"
#include "report/logfile.h"
#include "support/core.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

using testsupport::TempDir;

namespace {

// The layout pinned here is header, date, then "\r\n" before each path, with no line break at the
// end. "del" with two paths thus gives del2024-03-09, \r\n/d/b, \r\n/d/c. An empty list puts one
// fixed sentence where the paths would go. Paths get no clean-up: a doubled slash and a trailing
// "\r" come through byte for byte.
TEST(LogText, ExactBytes) {
  struct Case {
    const char *what;
    std::string header;
    std::vector<std::string> paths;
    std::string bytes;
  };
  const Case cases[] = {
      {"check, nothing found", "look", {}, "look2024-03-09\r\n无重复文件"},
      {"removal, nothing found", "del", {}, "del2024-03-09\r\n无重复文件"},
      {"one path", "look", {"/d/b"}, "look2024-03-09\r\n/d/b"},
      {"two paths", "del", {"/d/b", "/d/c"}, "del2024-03-09\r\n/d/b\r\n/d/c"},
      {"paths are written as they are",
       "del",
       {"/d//新建 文本.txt", "rel/😀", "/d/a\r"},
       "del2024-03-09\r\n/d//新建 文本.txt\r\nrel/😀\r\n/d/a\r"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(report::log_text(c.header, "2024-03-09", c.paths), c.bytes);
  }
}

// The three lists hold a byte that UTF-8 has no use for, a three-byte sequence cut after two, and
// an encoded surrogate, placed alone, last and first in the list.
TEST(LogText, PathThatIsNotUtf8Throws) {
  // Wherever it stands in the list; and the message itself must stay
  // printable text.
  for (const std::vector<std::string> &paths :
       {std::vector<std::string>{"/d/\xff"},
        std::vector<std::string>{"/d/ok", "/d/bad\xe4\xb8"},
        std::vector<std::string>{"/d/\xed\xa0\x80", "/d/ok"}}) {
    SCOPED_TRACE(paths.size());
    try {
      report::log_text("del", "2024-03-09", paths);
      // ADD_FAILURE records the failure without returning, so the remaining lists are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
      EXPECT_TRUE(base::is_valid_utf8(e.what())) << e.what();
    }
  }
}

TEST(Utf8, Validity) {
  struct Case {
    const char *what;
    std::string bytes;
    bool valid;
  };
  // The cases sit on both sides of each limit. ED 9F BF is U+D7FF and EE 80 80 is U+E000, the
  // neighbours of the surrogate range. C0 AF would decode to "/", E0 9F BF to U+07FF and F0 8F BF
  // BF to U+FFFF, each of which has a shorter form. F4 90 80 80 would be U+110000, one past the
  // last code point.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII", "abc/def.txt", true},
      {"Chinese", "无重复文件", true},
      {"emoji", "\xf0\x9f\x98\x80", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"just below surrogates", "\xed\x9f\xbf", true},
      {"just above surrogates", "\xee\x80\x80", true},
      {"lone continuation byte", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong two-byte", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x9f\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead byte", "\xf5\x80\x80\x80", false},
      {"cut short at the end", "ab\xe4\xb8", false},
      {"cut short before ASCII", "\xe4\xb8z", false},
      {"Latin-1 byte", "caf\xe9", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid);
    // Sanitizing must give valid text for every case, leave valid input untouched, and show U+FFFD
    // (EF BF BD) where something was replaced.
    const std::string clean = base::sanitize_utf8(c.bytes);
    EXPECT_TRUE(base::is_valid_utf8(clean));
    if (c.valid)
      EXPECT_EQ(clean, c.bytes);
    else
      EXPECT_NE(clean.find("\xef\xbf\xbd"), std::string::npos) << clean;
  }
  // The literals are split because a hex escape takes as many hex digits as follow: "\xffb" would
  // be read as one escape. One bad byte becomes one U+FFFD and its neighbours stay.
  EXPECT_EQ(base::sanitize_utf8("a\xff"
                                "b"),
            "a\xef\xbf\xbd"
            "b");
}

// Sets TZ for one test and puts the old value back.
class TimeZone {
public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // environment belongs to the whole process, so no other thread may use it or local time
  // meanwhile.
  explicit TimeZone(const char *tz) {
    if (const char *old = std::getenv("TZ"))
      old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps the zone it has parsed, and localtime_r need not look at TZ again by
    // itself.
    tzset();
  }
  ~TimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting; a TZ set to ""
  // is a different state.
  std::optional<std::string> old_;
};

// POSIX zone strings count hours west of UTC, so CST-8 lies eight hours east and EST5 five hours
// west. 1709310600 is therefore 00:30 on 2 March in the first and 11:30 on 1 March in the second.
// 4102444799 is the last second of 2099 and does not fit in 32 signed bits.
TEST(LocalDate, IsTheLocalCalendarDay) {
  struct Case {
    const char *tz;
    std::time_t t;
    const char *date;
  };
  // 2024-03-01 16:30:00 UTC is already 2 March eight hours east.
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01"},           {"UTC0", 1709310600, "2024-03-01"},
      {"CST-8", 1709310600, "2024-03-02"}, {"EST5", 1709310600, "2024-03-01"},
      {"UTC0", 4102444799, "2099-12-31"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
    TimeZone zone(c.tz);
    EXPECT_EQ(platform::local_date(c.t), c.date);
  }
}

// Each test runs in a fresh working directory, since the log goes to ./log.
class LogFileTest : public ::testing::Test {
protected:
  // lstat keeps a link to a folder from passing as a folder.
  static bool is_folder(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  TempDir dir_;
  // Declared after dir_, whose path it needs; members are destroyed in reverse, so it goes before
  // the folder does.
  testsupport::InDir in_{dir_.path()};
};

TEST_F(LogFileTest, CreatesTheFolderAndAFileNamedByTheSeconds) {
  ASSERT_FALSE(testsupport::entry_exists("log"));
  const size_t fds = testsupport::open_fd_count();
  const std::time_t before = std::time(nullptr);
  {
    // The inner scope ends the log's life before the descriptors are counted again. The clock is
    // read on both sides of the constructor, so the seconds in the name must fall between the two
    // readings.
    report::LogFile log;
    const std::time_t after = std::time(nullptr);
    // An empty name has to stop the test here: it would pass the digits check below and then make
    // stoll throw.
    ASSERT_FALSE(testsupport::log_name_of(log).empty());
    EXPECT_EQ(testsupport::log_name_of(log).find_first_not_of("0123456789"),
              std::string::npos)
        << testsupport::log_name_of(log);
    const long long seconds = std::stoll(testsupport::log_name_of(log));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // Midnight may fall between the two clock readings, so either day is right.
    EXPECT_TRUE(log.date() == platform::local_date(before) ||
                log.date() == platform::local_date(after))
        << log.date();
    EXPECT_EQ(log.relative_path(),
              "./log/" + testsupport::log_name_of(log) + ".txt");
    EXPECT_TRUE(is_folder("log"));
    EXPECT_EQ(testsupport::read_file(log.relative_path()), "");
    EXPECT_EQ(testsupport::list_names("log").size(), 1u);
  }
  EXPECT_EQ(testsupport::open_fd_count(), fds) << "log file left open";
}

TEST_F(LogFileTest, HoldsExactlyWhatWasWritten) {
  report::LogFile log;
  const std::string text =
      report::log_text("del", log.date(), {"/d/b", "/d/c"});
  log.write(text);
  log.close();
  EXPECT_EQ(testsupport::read_file(log.relative_path()), text);
  EXPECT_NO_THROW(log.close()) << "a second close";
}

TEST_F(LogFileTest, KeepsAnExistingFolderAndEveryEarlierLogOfTheSameSecond) {
  // Files for every second the run may fall on, each with old content
  // longer than what the run writes.
  ASSERT_EQ(mkdir("log", 0755), 0);
  testsupport::write_file("log/notes", "mine");
  const std::time_t now = std::time(nullptr);
  // Seven seconds are covered, from one before now to five after, so a slow start still meets a
  // taken name.
  for (std::time_t t = now - 1; t <= now + 5; ++t)
    testsupport::write_file("log/" + std::to_string(t) + ".txt",
                            "an earlier run's longer content");

  report::LogFile log;
  EXPECT_EQ(testsupport::read_file(log.relative_path()), "");
  log.write("new");
  log.close();
  EXPECT_EQ(testsupport::read_file(log.relative_path()), "new");
  EXPECT_EQ(testsupport::read_file("log/notes"), "mine");
  // The earlier run's record of what it did stays as it was.
  for (std::time_t t = now - 1; t <= now + 5; ++t)
    EXPECT_EQ(testsupport::read_file("log/" + std::to_string(t) + ".txt"),
              "an earlier run's longer content");
  // stoll stops at the first non-digit: "1709310600-2" gives 1709310600, and adding "-2" must
  // rebuild the same name.
  EXPECT_EQ(testsupport::log_name_of(log),
            std::to_string(std::stoll(testsupport::log_name_of(log))) + "-2");
}

TEST_F(LogFileTest, ALogWhoseWritingFailedIsNotLeftHalfWritten) {
  // A name that cannot be written as UTF-8 fails before the write, a full
  // disk during it: either way no log is left that says less than the run.
  try {
    report::LogFile log;
    // The log's file exists by the time log_text throws. Unwinding destroys the log before the
    // handler runs, and the folder must be empty afterwards.
    log.write(report::log_text("del", log.date(), {"/d/ok", "/d/bad\xff"}));
    FAIL() << "the bad name was written";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos);
  }
  EXPECT_TRUE(testsupport::list_names("log").empty());

  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a small file system for a full disk";
  }
  // A 16 KiB file system mounted over the folder cannot take the 1 MiB written below.
  ASSERT_EQ(mount("tmpfs", "log", "tmpfs", 0, "size=16k"), 0)
      << std::strerror(errno);
  // The log must be gone before the folder is listed and unmounted. Catching here also lets the
  // unmount run if the constructor throws.
  try {
    report::LogFile log;
    EXPECT_THROW(log.write(std::string(1 << 20, 'x')), std::system_error);
  } catch (const std::exception &e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_TRUE(testsupport::list_names("log").empty());
  umount2("log", MNT_DETACH);
}

TEST_F(LogFileTest, AReplacedLogHoldsTheNewTextAndNeverWritesThroughALink) {
  testsupport::write_file("victim", "someone's file");
  report::LogFile log;
  log.write("del2026-01-01\r\n/d/b\r\n/d/c");
  // Someone swaps the log for a link between the plan and the record.
  ASSERT_EQ(unlink(log.relative_path().c_str()), 0);
  // The target is absolute because a relative one would be resolved from inside log/, not from the
  // working directory.
  ASSERT_EQ(symlink((testsupport::current_dir() + "/victim").c_str(),
                    log.relative_path().c_str()),
            0);
  // The new text is a shorter beginning of the old, so any leftover tail would show in the
  // comparison.
  log.replace("del2026-01-01\r\n/d/b");
  log.close();
  struct stat st;
  // stat would follow a link left in place and report the victim, itself a regular file.
  ASSERT_EQ(lstat(log.relative_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testsupport::read_file(log.relative_path()),
            "del2026-01-01\r\n/d/b");
  EXPECT_EQ(testsupport::read_file("victim"), "someone's file");
  EXPECT_EQ(testsupport::list_names("log").size(), 1u)
      << "a file was left beside it";
}

TEST_F(LogFileTest, PlainFileNamedLogMakesItThrow) {
  testsupport::write_file("log", "not a folder");
  EXPECT_THROW(report::LogFile(), std::system_error);
  EXPECT_EQ(testsupport::read_file("log"), "not a folder");
  EXPECT_EQ(testsupport::list_names(".").size(), 1u);
}

TEST_F(LogFileTest, AbsolutePathIsTheWorkingDirectoryAndTheName) {
  report::LogFile log;
  const std::string abs = log.absolute_path();
  EXPECT_EQ(abs, testsupport::current_dir() + "/log/" +
                     testsupport::log_name_of(log) + ".txt");
  EXPECT_EQ(abs.find("/./"), std::string::npos) << abs;
  EXPECT_EQ(abs.find("//"), std::string::npos) << abs;
  // Leaving the working directory shows that the path, taken before the move, stands on its own.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(testsupport::entry_exists(abs)) << abs;
}

} // namespace

TEST(RemovalRecord, NamesTheDeletedPathsInTheOrderOfThePlan) {
  // The pass reports deletions as its threads finish them; the record names
  // exactly those, as the log named them, whatever came first.
  const std::vector<std::string> planned = {"d/a", "d/b", "d/c", "d/d"};
  // The numbers are positions in the planned list. {2, 0} must give d/a and then d/c: the set
  // comes from the deletions, the order from the plan.
  const struct {
    std::vector<size_t> deleted;
    std::vector<std::string> named;
  } cases[] = {
      {{}, {}},
      {{2, 0}, {"d/a", "d/c"}},
      {{3}, {"d/d"}},
      {{1, 3, 2}, {"d/b", "d/c", "d/d"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(report::deleted_paths(planned, c.deleted), c.named);
}
