// Permission failures, seen from a child process that is not root.
#include "report/logfile.h"
#include "scan/scan.h"
#include "support/core.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

using testsupport::TempDir;

namespace {

// Switching to another user needs root; without it the child could not
// drop anything and these cases would fail for that reason alone.
class Unprivileged : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to switch to an unprivileged user";
  }
};

const std::string kAbc =
    "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";

TEST_F(Unprivileged, FingerprintNeedsReadPermission) {
  // The readable case shows that the child can work at all, so that the
  // failures below are the file's mode and nothing else.
  struct Case {
    mode_t mode;
    bool readable;
  };
  const Case cases[] = {
      {0644, true}, {0444, true}, {0000, false}, {0200, false}};
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    const std::string path = dir / "f";
    testsupport::write_file(path, "abc", c.mode);
    const testsupport::ChildOutcome out =
        testsupport::as_nobody([&] { return testsupport::fingerprint(path); });
    if (c.readable) {
      EXPECT_EQ(out.exit_code, 0) << out.text;
      EXPECT_EQ(out.text, kAbc);
    } else {
      EXPECT_EQ(out.exit_code, 1) << out.text;
    }
  }
}

TEST_F(Unprivileged, UnreadableFilesGetPlaceholdersAndAreNeverCopies) {
  // Every file has the same content; only the two readable ones can pair.
  // Empty files too, though their content is known without reading them.
  for (const std::string content : {"same", ""}) {
    SCOPED_TRACE("content '" + content + "'");
    TempDir dir;
    testsupport::write_file(dir / "r1", content);
    testsupport::write_file(dir / "u1", content, 0000);
    testsupport::write_file(dir / "r2", content);
    testsupport::write_file(dir / "u2", content, 0000);
    testsupport::write_file(dir / "solo", "other");
    const std::vector<std::string> listed = testsupport::list_names(dir.path());

    const testsupport::ChildOutcome out = testsupport::as_nobody([&] {
      const scan::Result r = testsupport::scan_quietly(dir.path());
      std::string text;
      for (const scan::Fingerprint &fp : r.fingerprints)
        text += fp.text() + "\n";
      for (const scan::Copy &c : r.copies)
        text += std::to_string(c.index) + ">" + std::to_string(c.kept) + "\n";
      return text;
    });
    ASSERT_EQ(out.exit_code, 0) << out.text;

    std::vector<size_t> readable;
    for (size_t k = 0; k < listed.size(); ++k)
      if (listed[k][0] == 'r')
        readable.push_back(k);
    ASSERT_EQ(readable.size(), 2u);
    // Two of a size, told apart by their bytes: both get the fingerprint of
    // the first, not computed; an empty file's is known.
    const std::string readable_fp =
        content.empty() ? testsupport::fingerprint(dir / listed[readable[0]])
                        : scan::Fingerprint::same_as(readable[0]).text();
    std::string expected;
    for (size_t k = 0; k < listed.size(); ++k) {
      if (listed[k][0] == 'u')
        expected += scan::placeholder(k) + "\n";
      else if (listed[k][0] == 'r')
        expected += readable_fp + "\n";
      else // a size no other file shares: not read at all
        expected += "\n";
    }
    expected +=
        std::to_string(readable[1]) + ">" + std::to_string(readable[0]) + "\n";
    EXPECT_EQ(out.text, expected);
  }
}

TEST_F(Unprivileged, UnlistableFolderThrowsNamingIt) {
  TempDir dir;
  const std::string closed = dir / "closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  testsupport::write_file(closed + "/f", "x");
  ASSERT_EQ(chmod(closed.c_str(), 0000), 0);

  const testsupport::ChildOutcome out = testsupport::as_nobody([&] {
    try {
      testsupport::scan_quietly(closed);
    } catch (const std::system_error &e) {
      if (e.code().value() == EACCES)
        throw;
    }
    return std::string("no EACCES");
  });
  EXPECT_EQ(out.exit_code, 1) << out.text;
  EXPECT_NE(out.text.find(closed), std::string::npos) << out.text;
}

TEST_F(Unprivileged, LogFileThatCannotBeCreatedThrows) {
  // A working directory where ./log cannot be made, and one where it exists
  // but takes no new file.
  struct Case {
    const char *what;
    bool make_log_folder;
  };
  const Case cases[] = {{"no folder, cannot make one", false},
                        {"folder that takes no file", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.make_log_folder) {
      ASSERT_EQ(mkdir((dir / "log").c_str(), 0755), 0);
    }
    const testsupport::ChildOutcome out = testsupport::as_nobody([&] {
      if (chdir(dir.path().c_str()) != 0)
        return std::string("cannot enter the folder");
      report::LogFile log;
      return std::string("created ") + log.relative_path();
    });
    EXPECT_EQ(out.exit_code, 1) << out.text;
    EXPECT_EQ(testsupport::entry_exists(dir / "log"), c.make_log_folder);
    if (c.make_log_folder) {
      EXPECT_TRUE(testsupport::list_names(dir / "log").empty());
    }
  }
}

} // namespace
