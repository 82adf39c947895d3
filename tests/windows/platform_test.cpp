// The Windows platform layer's own cases against the system itself, beside
// the shared ones of tests/platform_test.cpp: run once under wine (or on
// Windows) in a scratch folder below the working directory.
#include "base/utf8.h"
#include "platform/platform.h"
#include "platform/platform_win.h"
#include "support/files.h"
#include "support/read_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <windows.h>

namespace {

using platform::win::utf8_of;
using platform::win::wide_of;
using testsupport::read_all;
using testsupport::unlimited;
using testsupport::write_file;

// Names in the order FindFirstFileW gives them for `folder`, without dots.
std::vector<std::string> listing(const std::wstring &folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE)
    return names;
  do {
    std::wstring n = d.cFileName;
    if (n != L"." && n != L"..")
      names.push_back(utf8_of(n));
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return names;
}

// A temporary folder below the working directory, named relative to it,
// whose entries the test makes with the system's own calls.
class Scratch : public testsupport::TempDir {
public:
  Scratch()
      : TempDir("scratch", In::working_directory), wide_(wide_of(path())),
        root_(unlimited(wide_)) {}

  std::wstring wide(const std::wstring &name) const {
    return wide_ + L"\\" + name;
  }
  // The same in the \\?\ form, for names no other call would reach.
  std::wstring exact(const std::wstring &name) const {
    return root_ + L"\\" + name;
  }

  void write(const std::wstring &name, const std::string &bytes) const {
    write_file(exact(name), bytes);
  }

private:
  std::wstring wide_, root_;
};

TEST(Text, NamesCrossBetweenUtf16AndUtf8Faithfully) {
  const struct {
    const wchar_t *wide;
    const char *utf8;
  } cases[] = {
      {L"plain.txt", "plain.txt"},
      {L"\u4e2d\u6587 \u540d.txt", "中文 名.txt"},
      {L"\U0001F600 pair", "\xF0\x9F\x98\x80 pair"},
      {L"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf8_of(c.wide), c.utf8);
    EXPECT_EQ(wide_of(c.utf8), c.wide);
  }
}

// Windows allows a lone surrogate in a name; UTF-8 cannot hold it. It must
// reach the core as bytes that fail its UTF-8 check (so that the run stops at
// the log) and still open the same file.
TEST(Text, LoneSurrogatesFailTheUtf8CheckAndComeBackUnchanged) {
  const std::wstring cases[] = {
      std::wstring(L"a") + wchar_t(0xD800) + L"b",
      std::wstring(L"end") + wchar_t(0xDBFF),
      std::wstring(1, wchar_t(0xDC00)) + L"trail first",
      std::wstring(L"reversed ") + wchar_t(0xDC00) + wchar_t(0xD800),
  };
  for (const auto &w : cases) {
    const std::string bytes = utf8_of(w);
    EXPECT_FALSE(base::is_valid_utf8(bytes));
    EXPECT_EQ(wide_of(bytes), w);
  }
}

TEST(Text, BytesThatNoNameCanBeAreRefused) {
  for (const char *bad : {"\xFF", "a\x80", "\xC0\xAF", "\xE4\xB8"})
    EXPECT_THROW(wide_of(bad), std::system_error) << bad;
}

TEST(Folder, ListsWideNamesInTheSystemsOrderWithoutDots) {
  Scratch s;
  const std::wstring names[] = {L"\u4e2d\u6587 \u540d.txt", L"b", L".hidden",
                                L"\U0001F600"};
  for (const auto &n : names)
    s.write(n, "x");
  CreateDirectoryW(s.wide(L"sub").c_str(), nullptr);
  std::vector<std::string> expected;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(s.wide(L"*").c_str(), &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do {
    std::wstring n = d.cFileName;
    if (n != L"." && n != L"..")
      expected.push_back(utf8_of(n));
  } while (FindNextFileW(h, &d));
  FindClose(h);
  platform::Folder folder(s.path());
  EXPECT_EQ(folder.names(), expected);
  EXPECT_EQ(expected.size(), 5u);
  EXPECT_TRUE(folder.examine("中文 名.txt").regular);
  EXPECT_TRUE(folder.examine("\xF0\x9F\x98\x80").regular);
  EXPECT_FALSE(folder.examine("sub").regular);
  EXPECT_FALSE(folder.examine("missing").regular);
}

TEST(Folder, RefusesWhatIsNoFolder) {
  Scratch s;
  s.write(L"file", "x");
  const std::string cases[] = {"", s.path() + "\\missing", s.path() + "\\file"};
  for (const auto &p : cases) {
    SCOPED_TRACE(p);
    try {
      platform::Folder f(p);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error &e) {
      EXPECT_NE(std::string(e.what()).find("cannot list folder '" + p + "'"),
                std::string::npos)
          << e.what();
    }
  }
}

// Whether a file can be read now includes other programs' hold on it.
TEST(Folder, CanReadSeesFilesHeldExclusivelyByAnother) {
  Scratch s;
  s.write(L"free", "");
  s.write(L"held", "");
  platform::Folder folder(s.path());
  EXPECT_TRUE(folder.can_read("free"));
  EXPECT_FALSE(folder.can_read("missing"));
  HANDLE h = CreateFileW(s.wide(L"held").c_str(), GENERIC_READ, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(folder.can_read("held"));
  CloseHandle(h);
  EXPECT_TRUE(folder.can_read("held"));
}

// Deleting a read-only file fails natively: that failure is the read-only one.
TEST(Folder, ReadOnlyFileIsSeenAndItsDeletionFailsWithAccessDenied) {
  Scratch s;
  s.write(L"ro", "x");
  s.write(L"rw", "x");
  ASSERT_TRUE(
      SetFileAttributesW(s.wide(L"ro").c_str(), FILE_ATTRIBUTE_READONLY));
  platform::Folder folder(s.path());
  EXPECT_TRUE(folder.read_only("ro"));
  EXPECT_FALSE(folder.read_only("rw"));
  try {
    folder.remove("ro");
    ADD_FAILURE() << "deleted";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied) << e.what();
    EXPECT_NE(std::string(e.what()).find("cannot delete '" + s.path() + "/ro'"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(folder.exists("ro"));
  folder.remove("rw");
  EXPECT_FALSE(folder.exists("rw"));
}

TEST(Folder, ACheckedRemovalDeletesTheFileItCheckedAndNothingElse) {
  // Held for deletion, the entry can be neither renamed nor replaced while
  // it is looked at: a download renamed over its name at that moment fails,
  // and the deletion goes through the handle that was checked.
  Scratch s;
  s.write(L"copy", "same");
  s.write(L"download", "unique");
  platform::Folder folder(s.path());
  // The removal's own comparison holds the copy open meanwhile; the name
  // goes when the last handle does.
  std::optional<platform::ReadFile> held;
  held.emplace(folder, "copy");
  const platform::FileId copy = held->id();
  bool renamed = true;
  const auto result =
      folder.remove_checked("copy", [&](const platform::Entry &e) {
        renamed =
            MoveFileExW(s.exact(L"download").c_str(), s.exact(L"copy").c_str(),
                        MOVEFILE_REPLACE_EXISTING) != 0;
        return e.regular && e.id.same_file(copy);
      });
  EXPECT_EQ(result, platform::Removal::removed);
  EXPECT_FALSE(renamed)
      << "another file took the name of one held for deletion";
  EXPECT_EQ(read_all(folder, "download"), "unique");
  held.reset();
  EXPECT_FALSE(folder.exists("copy"));

  // What the check refuses stays, and what is gone is said so.
  s.write(L"other", "kept");
  EXPECT_EQ(folder.remove_checked(
                "other", [](const platform::Entry &) { return false; }),
            platform::Removal::kept);
  EXPECT_EQ(read_all(folder, "other"), "kept");
  EXPECT_EQ(folder.remove_checked("missing",
                                  [](const platform::Entry &) { return true; }),
            platform::Removal::gone);
}

TEST(ReadFile, ReadsBytesAsTheyAreAndRefusesWhatIsNoFile) {
  Scratch s;
  const std::string content = "line\r\nsecond\x1a after ^Z\r\n\n\r";
  s.write(L"bytes", content);
  CreateDirectoryW(s.wide(L"sub").c_str(), nullptr);
  platform::Folder folder(s.path());
  EXPECT_EQ(read_all(folder, "bytes"), content);
  platform::ReadFile f(folder, "bytes");
  char buf[64];
  ASSERT_EQ(f.read(buf, sizeof buf), content.size());
  f.seek(6);
  ASSERT_EQ(f.read(buf, 6), 6u);
  EXPECT_EQ(std::string(buf, 6), "second");
  // NUL inside any folder opens the null device.
  for (const char *name : {"sub", "NUL", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(platform::ReadFile(folder, name), std::system_error);
  }
  EXPECT_FALSE(folder.examine("NUL").regular);
}

TEST(WriteFile, CreatesOnlyNewFiles) {
  Scratch s;
  s.write(L"taken", "old");
  platform::Folder folder(s.path());
  platform::WriteFile taken;
  EXPECT_FALSE(taken.create_new(s.path() + "\\taken"));
  EXPECT_EQ(read_all(folder, "taken"), "old");
  platform::WriteFile fresh;
  ASSERT_TRUE(fresh.create_new(s.path() + "\\新.txt"));
  fresh.write("a\r\nb\x1a");
  fresh.close();
  EXPECT_EQ(read_all(folder, "新.txt"), "a\r\nb\x1a");
  platform::WriteFile nowhere;
  EXPECT_THROW(nowhere.create_new(s.path() + "\\missing\\x"),
               std::system_error);
}

TEST(Paths, FoldersWithTheirParentsAndAbsoluteBackslashPaths) {
  Scratch s;
  platform::create_folders(s.path() + "\\a\\b/c");
  EXPECT_TRUE(platform::path_exists(s.path() + "\\a\\b\\c"));
  platform::create_folders(s.path() + "\\a\\b\\c"); // already there
  s.write(L"file", "x");
  EXPECT_THROW(platform::create_folders(s.path() + "\\file"),
               std::system_error);
  EXPECT_THROW(platform::create_folders(s.path() + "\\file\\below"),
               std::system_error);

  wchar_t cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  EXPECT_EQ(platform::absolute_path("x/y\\..\\z.txt"),
            utf8_of(cwd) + "\\x\\z.txt");
  EXPECT_EQ(platform::absolute_path("log\\1.txt").find('/'), std::string::npos);
}

TEST(Startup, ProgramFolderAndItsShortForm) {
  const std::string exe = platform::executable_path();
  EXPECT_EQ(exe.substr(exe.size() - 4), ".exe") << exe;
  EXPECT_EQ(exe.find('/'), std::string::npos) << exe;
  EXPECT_EQ(exe[1], ':') << exe;

  Scratch s;
  CreateDirectoryW(s.wide(L"a rather long folder name").c_str(), nullptr);
  const std::wstring long_path = s.wide(L"a rather long folder name");
  wchar_t want[MAX_PATH];
  ASSERT_GT(GetShortPathNameW(long_path.c_str(), want, MAX_PATH), 0u);
  EXPECT_EQ(platform::short_path(utf8_of(long_path)), utf8_of(want));
  // Without a short form to be had, the path stays as it is.
  EXPECT_EQ(platform::short_path(s.path() + "\\missing"),
            s.path() + "\\missing");
}

// Tcl's env reads the C runtime's copy, children the process's own block.
TEST(Startup, EnvironmentIsSetForTheRuntimeAndForChildren) {
  platform::set_env("DEDUPE_TEST_VAR", "中文 value");
  EXPECT_EQ(platform::get_env("DEDUPE_TEST_VAR"), "中文 value");
  const wchar_t *crt = _wgetenv(L"DEDUPE_TEST_VAR");
  ASSERT_NE(crt, nullptr);
  EXPECT_EQ(std::wstring(crt), L"\u4e2d\u6587 value");
  wchar_t block[64];
  ASSERT_GT(GetEnvironmentVariableW(L"DEDUPE_TEST_VAR", block, 64), 0u);
  EXPECT_EQ(std::wstring(block), L"\u4e2d\u6587 value");
  EXPECT_EQ(platform::get_env("DEDUPE_TEST_UNSET_VAR"), std::nullopt);
}

TEST(Desktop, NoProgramForTheTypeIsAFailure) {
  Scratch s;
  s.write(L"x.dedupe-no-such-type", "x");
  EXPECT_THROW(
      platform::open_with_default_app(s.path() + "\\x.dedupe-no-such-type"),
      std::system_error);
  EXPECT_THROW(platform::open_with_default_app(s.path() + "\\missing.txt"),
               std::system_error);
}

// The shell says only "bad format" of a program it could not start; the
// failure names the system's reason instead.
TEST(Desktop, ProgramThatCannotStartIsAFailureWithTheSystemsReason) {
  Scratch s;
  s.write(L"not-a-program.exe", "plain text, no program");
  s.write(L"x.dedupe-broken", "x");
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetFullPathNameW(s.wide(L"not-a-program.exe").c_str(), MAX_PATH,
                             exe, nullptr),
            0u);
  const std::wstring command = L"\"" + std::wstring(exe) + L"\" \"%1\"";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L".dedupe-broken", nullptr,
                            REG_SZ, L"dedupebroken", 26),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(
                HKEY_CLASSES_ROOT, L"dedupebroken\\shell\\open\\command",
                nullptr, REG_SZ, command.c_str(),
                static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  try {
    platform::open_with_default_app(s.path() + "\\x.dedupe-broken");
    ADD_FAILURE() << "a program that cannot start was taken for started";
  } catch (const std::system_error &e) {
    EXPECT_NE(e.code().value(), ERROR_BAD_FORMAT) << e.what();
    EXPECT_NE(e.code().value(), 0) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("cannot open '", 0), 0u) << e.what();
  }
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"dedupebroken");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L".dedupe-broken");
}

// A NUL ends a wide string: a path holding one, cut there, would name the
// file before it. What both systems refuse is in tests/platform_test.cpp;
// here, how a message shows the NUL, and the shell's refusal.
TEST(Paths, APathHoldingANulNamesNoFile) {
  Scratch s;
  s.write(L"a", "cut here");
  const std::string nul(1, '\0');
  const std::string folder_text = s.path() + nul + "elsewhere";
  try {
    platform::Folder f(folder_text);
    ADD_FAILURE() << "opened a folder cut at its NUL";
  } catch (const std::system_error &e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "cannot list folder '" + s.path() + "\u2400elsewhere'", 0),
              0u)
        << e.what();
  }
  EXPECT_THROW(platform::open_with_default_app(s.path() + "/a" + nul + ".txt"),
               std::system_error);
}

// "X:" alone is drive X's current folder to Windows, but the program joins
// names as "X:" "/" name, the root of X: the root must be what is listed and
// reached. "X:dir" is dir in that current folder, for the listing and for
// the paths alike.
TEST(Paths, ABareDriveIsItsRootAndADriveRelativeTextIsInItsCurrentFolder) {
  // C: is not the working directory's drive: its current folder is this.
  ASSERT_TRUE(SetEnvironmentVariableW(L"=C:", L"C:\\windows"));
  Scratch s;
  s.write(L"in scratch", "x");
  wchar_t cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  const std::wstring drive(cwd, 2); // the working directory's, Z: under wine
  const struct {
    std::string text;
    std::wstring folder;         // what the names must come from
    std::string file, not_there; // regular there, and not there
  } cases[] = {
      {"C:", L"C:\\", "", "win.ini"},
      {"C:system32", L"C:\\windows\\system32", "", "win.ini"},
      {"C:.", L"C:\\windows", "win.ini", "in scratch"},
      {utf8_of(drive), drive + L"\\", "", s.path()},
      {utf8_of(drive) + s.path(), s.wide(L""), "in scratch", "win.ini"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const platform::Folder folder(c.text);
    const std::vector<std::string> names = folder.names();
    EXPECT_EQ(names, listing(c.folder));
    EXPECT_FALSE(names.empty());
    if (!c.file.empty()) {
      EXPECT_TRUE(folder.examine(c.file).regular);
      EXPECT_TRUE(folder.can_read(c.file));
      EXPECT_TRUE(platform::Folder().examine(c.text + "/" + c.file).regular);
    }
    EXPECT_FALSE(folder.exists(c.not_there));
    EXPECT_FALSE(platform::Folder().exists(c.text + "/" + c.not_there));
  }
  SetEnvironmentVariableW(L"=C:", nullptr);
}

// A share's root, as \\server\share: scripts/test-windows.sh makes one and
// names it in DEDUPE_TEST_SHARE.
TEST(Paths, AShareRootIsListedReadAndWrittenThroughItsOwnName) {
  const char *share = std::getenv("DEDUPE_TEST_SHARE");
  if (share == nullptr)
    GTEST_SKIP() << "no share named in DEDUPE_TEST_SHARE";
  const std::wstring root = wide_of(share);
  write_file(root + L"\\on share.txt", "shared");
  write_file(root + L"\\copy.txt", "shared");
  for (const std::string &text :
       {std::string(share), std::string(share) + "\\"}) {
    SCOPED_TRACE(text);
    const platform::Folder folder(text);
    EXPECT_EQ(folder.names(), listing(root));
    EXPECT_EQ(read_all(folder, "on share.txt"), "shared");
    EXPECT_TRUE(folder.examine("copy.txt").regular);
  }
  platform::Folder(share).remove("copy.txt");
  EXPECT_FALSE(platform::Folder(share).exists("copy.txt"));
  platform::create_folders(std::string(share) + "/log/deeper");
  EXPECT_TRUE(platform::path_exists(std::string(share) + "/log/deeper"));
  RemoveDirectoryW((root + L"\\log\\deeper").c_str());
  RemoveDirectoryW((root + L"\\log").c_str());
  DeleteFileW((root + L"\\on share.txt").c_str());
}

// A name from a listing is that entry, even where Windows would trim its
// trailing dots and spaces from a path: "x." is not "x".
TEST(Paths, NamesEndingInDotsOrSpacesAreTheFilesOfThoseNames) {
  Scratch s;
  const std::wstring names[] = {L"x", L"x.", L"x..", L"x ", L"x. ."};
  for (const auto &n : names)
    s.write(n, "content of '" + utf8_of(n) + "'");
  const platform::Folder folder(s.path());
  EXPECT_EQ(folder.names().size(), std::size(names));
  std::vector<std::uint64_t> files;
  for (const auto &n : names) {
    const std::string name = utf8_of(n);
    SCOPED_TRACE(name);
    const platform::Entry e = folder.examine(name);
    ASSERT_TRUE(e.regular);
    files.push_back(e.id.file);
    EXPECT_EQ(read_all(folder, name), "content of '" + name + "'");
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(std::unique(files.begin(), files.end()), files.end());
  folder.remove("x.");
  EXPECT_FALSE(folder.exists("x."));
  EXPECT_TRUE(folder.exists("x"));
  EXPECT_EQ(folder.names().size(), std::size(names) - 1);
}

// Past 260 characters, and as far towards 32,767 as the system lets a
// folder be made: every call reaches the same files there.
TEST(Paths, FoldersAndFilesPastTheOldLimitOfPaths) {
  Scratch s;
  const std::wstring part(120, L'd');
  std::wstring deep = s.exact(L""), relative = s.wide(L"");
  deep.pop_back();
  relative.pop_back();
  std::vector<std::wstring> levels;
  // Deeper until the system refuses: wine stops at what Linux allows.
  while (deep.size() + part.size() + 1 < 32767 - 300) {
    if (!CreateDirectoryW((deep + L"\\" + part).c_str(), nullptr))
      break;
    deep += L"\\" + part;
    relative += L"\\" + part;
    levels.push_back(relative);
  }
  // One past 260 characters, and the deepest with room for a long name and
  // the log's folder below it.
  const std::wstring name(200, L'n');
  std::vector<std::wstring> picked;
  for (const auto &at : levels)
    if (at.size() > 260 && picked.empty())
      picked.push_back(at);
  for (auto it = levels.rbegin(); it != levels.rend(); ++it)
    if (unlimited(*it).size() + 250 <= deep.size()) {
      picked.push_back(*it);
      break;
    }
  ASSERT_EQ(picked.size(), 2u) << "no folder deep enough";
  EXPECT_GT(picked[1].size(), 2000u) << "the system stops far too early";
  for (const std::wstring &at : picked) {
    const std::string text = utf8_of(at);
    SCOPED_TRACE(text.size());
    write_file(unlimited(at) + L"\\" + name, "far down");
    write_file(unlimited(at) + L"\\copy", "far down");
    const platform::Folder folder(text);
    EXPECT_EQ(folder.names(), listing(unlimited(at)));
    const std::string n = utf8_of(name);
    const platform::Entry e = folder.examine(n);
    EXPECT_TRUE(e.regular);
    EXPECT_EQ(e.id.size, 8u);
    EXPECT_TRUE(folder.can_read(n));
    EXPECT_FALSE(folder.read_only(n));
    EXPECT_EQ(read_all(folder, n), "far down");
    EXPECT_TRUE(platform::Folder().examine(text + "/" + n).regular);
    folder.remove("copy");
    EXPECT_FALSE(folder.exists("copy"));
    platform::create_folders(text + "/log");
    EXPECT_TRUE(platform::path_exists(text + "/log"));
    platform::WriteFile w;
    ASSERT_TRUE(w.create_new(text + "/log/1.txt"));
    w.write("look");
    w.close();
    EXPECT_EQ(read_all(platform::Folder(text + "/log"), "1.txt"), "look");
  }
  // Past the system's limit: an error, never another folder.
  const std::string too_long = s.path() + "\\" + std::string(33000, 'x');
  EXPECT_THROW(platform::Folder{too_long}, std::system_error);
}

// Whether a disk spins is asked of the folder's own volume alone, with the
// system's boxes for a drive without a disk off for the calls and the
// thread's own choice of them back afterwards; a device that is not the
// folder's volume is asked nothing and spins not.
TEST(Machine, ADiskSpinsAsTheFoldersOwnVolumeSays) {
  const Scratch s;
  const platform::Folder folder(s.path());
  const std::uint64_t own = folder.id().device;
  for (const DWORD mode : {DWORD{0}, DWORD{SEM_NOOPENFILEERRORBOX}}) {
    DWORD before = 0;
    ASSERT_TRUE(SetThreadErrorMode(mode, &before));
    const bool spins = platform::rotational_disk(s.path(), own);
    EXPECT_EQ(GetThreadErrorMode(), mode);
    EXPECT_EQ(platform::rotational_disk(s.path(), own), spins);
    SetThreadErrorMode(before, nullptr);
  }
  EXPECT_FALSE(platform::rotational_disk(s.path(), own ^ 1));
  EXPECT_FALSE(
      platform::rotational_disk(s.path() + "\\no such folder", own ^ 1));
  // The working directory's folder, and a share, which is no volume here.
  (void)platform::rotational_disk("", platform::Folder().id().device);
  if (const char *share = std::getenv("DEDUPE_TEST_SHARE")) {
    EXPECT_FALSE(
        platform::rotational_disk(share, platform::Folder(share).id().device));
  }
}

} // namespace
