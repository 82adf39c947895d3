// The Windows platform layer against the system itself: run once under wine
// (or on Windows) in a scratch folder below the working directory.
#include "platform/platform.h"
#include "report/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <windows.h>

namespace platform::win {
// Windows-only seams of platform_win.cpp.
std::string utf8_of(const std::wstring &wide);
std::wstring wide_of(const std::string &utf8);
} // namespace platform::win

namespace {

using platform::win::utf8_of;
using platform::win::wide_of;

// A fresh folder below the working directory, removed at the end.
class Scratch {
public:
  Scratch() {
    static int n = 0;
    wide_ = L"scratch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++n);
    if (!CreateDirectoryW(wide_.c_str(), nullptr))
      throw std::runtime_error("cannot create the scratch folder");
    path_ = utf8_of(wide_);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() { remove_tree(wide_); }

  const std::string &path() const { return path_; }
  std::wstring wide(const std::wstring &name) const {
    return wide_ + L"\\" + name;
  }

  void write(const std::wstring &name, const std::string &bytes) const {
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()),
                          &wrote, nullptr));
    CloseHandle(h);
  }

private:
  static void remove_tree(const std::wstring &dir) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = d.cFileName;
        if (n == L"." || n == L"..")
          continue;
        std::wstring p = dir + L"\\" + n;
        SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          remove_tree(p);
        else
          DeleteFileW(p.c_str());
      } while (FindNextFileW(h, &d));
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }

  std::wstring wide_;
  std::string path_;
};

std::string read_all(const platform::Folder &folder, const std::string &name) {
  platform::ReadFile f(folder, name);
  std::string out;
  char buf[3]; // small, so that reads end mid-content
  while (std::size_t n = f.read(buf, sizeof buf))
    out.append(buf, n);
  return out;
}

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
    EXPECT_FALSE(report::is_valid_utf8(bytes));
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

// stat() has st_ino 0 here: identity must come from the open handle.
TEST(Folder, HardLinksShareAnIdentityAndCopiesDoNot) {
  Scratch s;
  s.write(L"one", "same");
  s.write(L"copy", "same");
  ASSERT_TRUE(
      CreateHardLinkW(s.wide(L"two").c_str(), s.wide(L"one").c_str(), nullptr));
  platform::Folder folder(s.path());
  const platform::Entry one = folder.examine("one"),
                        two = folder.examine("two"),
                        copy = folder.examine("copy");
  ASSERT_TRUE(one.regular && two.regular && copy.regular);
  EXPECT_TRUE(one.id.same_file(two.id));
  EXPECT_TRUE(one.id.unchanged(two.id));
  EXPECT_FALSE(one.id.same_file(copy.id));
  EXPECT_EQ(one.id.size, 4u);
  EXPECT_NE(one.id.file, 0u);
  EXPECT_EQ(platform::ReadFile(folder, "two").id().file, one.id.file);
}

TEST(Folder, ChangedContentChangesTheState) {
  Scratch s;
  s.write(L"f", "before");
  platform::Folder folder(s.path());
  const platform::FileId before = folder.examine("f").id;
  Sleep(20);
  s.write(L"f", "after!");
  const platform::FileId after = folder.examine("f").id;
  EXPECT_TRUE(after.same_file(before));
  EXPECT_FALSE(after.unchanged(before));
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
    EXPECT_NE(
        std::string(e.what()).find("cannot delete '" + s.path() + "\\ro'"),
        std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(folder.exists("ro"));
  folder.remove("rw");
  EXPECT_FALSE(folder.exists("rw"));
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

} // namespace
