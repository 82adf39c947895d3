// What both implementations of the platform layer promise, against the system
// itself: built natively for ctest and into the Windows test run under wine.
#include "platform/platform.h"
#include "support/files.h"
#include "support/read_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "support/one_processor.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace fs = std::filesystem;

namespace {

using testsupport::read_all;

std::string utf8(const fs::path &p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path native(const std::string &utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A temporary folder whose entries the test makes and sees through the
// standard library, not through the layer under test.
class Scratch : public testsupport::TempDir {
public:
  Scratch() : TempDir("dedupe-platform"), path_(native(path())) {}

  fs::path at(const std::string &name) const { return path_ / native(name); }

  void write(const std::string &name, const std::string &bytes) const {
    std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << name;
  }
  std::string read(const std::string &name) const {
    std::ifstream in(at(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool has(const std::string &name) const {
    std::error_code ec;
    return fs::symlink_status(at(name), ec).type() != fs::file_type::not_found;
  }
  // The names in the order the system lists them, through the standard
  // library's own listing.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path_))
      names.push_back(utf8(e.path().filename()));
    return names;
  }
  // A symbolic link `name` to `target`; false where the system makes none
  // for this user (Windows without the privilege or developer mode, wine).
  bool link(const std::string &target, const std::string &name) const {
#ifdef _WIN32
    // MinGW's std::filesystem makes no links at all.
    const std::wstring where = at(name).wstring();
    std::wstring to = native(target).wstring();
    std::replace(to.begin(), to.end(), L'/', L'\\');
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    std::error_code ec;
    if (fs::is_directory(path_ / native(target), ec))
      flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!CreateSymbolicLinkW(where.c_str(), to.c_str(), flags) &&
        GetLastError() == ERROR_INVALID_PARAMETER) // before that flag
      CreateSymbolicLinkW(where.c_str(), to.c_str(),
                          flags &
                              ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // Wine says yes and makes nothing: only a reparse point counts.
    const DWORD attributes = GetFileAttributesW(where.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    std::error_code ec;
    fs::create_symlink(native(target), at(name), ec);
    if (ec)
      throw std::system_error(ec, "symlink " + name);
    return true;
#endif
  }

private:
  fs::path path_;
};

std::string message_of(const std::function<void()> &call) {
  try {
    call();
  } catch (const std::system_error &e) {
    return e.what();
  }
  return "(no failure)";
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(Listing, NamesComeInTheSystemsOrderHiddenOnesIncludedWithoutDots) {
  Scratch s;
  EXPECT_EQ(platform::Folder(s.path()).names(), std::vector<std::string>{});
  for (const char *name :
       {"b", ".hidden", "中文 名.txt", "a", "\xF0\x9F\x98\x80"})
    s.write(name, "x");
  fs::create_directory(s.at("sub"));
  const platform::Folder folder(s.path());
  EXPECT_EQ(folder.names(), s.listing());
  EXPECT_EQ(folder.names().size(), 6u);
}

TEST(Examine, RegularFilesFoldersAndWhatIsMissing) {
  Scratch s;
  s.write("five", "12345");
  s.write("empty", "");
  fs::create_directory(s.at("sub"));
  const platform::Folder folder(s.path()), here;
  const struct {
    const char *name;
    bool regular;
    std::uint64_t size;
  } cases[] = {{"five", true, 5},
               {"empty", true, 0},
               {"sub", false, 0},
               {"missing", false, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Entry e = folder.examine(c.name);
    EXPECT_EQ(e.regular, c.regular);
    EXPECT_FALSE(e.link);
    EXPECT_EQ(e.id.size, c.size);
    // A whole path in the working directory's folder reaches the same.
    EXPECT_EQ(here.examine(s / c.name).regular, c.regular);
    EXPECT_EQ(folder.exists(c.name), std::string(c.name) != "missing");
  }
  const platform::ReadFile five(folder, "five");
  EXPECT_TRUE(five.id().unchanged(folder.examine("five").id));
  EXPECT_TRUE(five.state().unchanged(five.id()));
}

// On Windows, stat() has st_ino 0: identity must come from the open handle.
TEST(Examine, HardLinksShareAnIdentityAndCopiesDoNot) {
  Scratch s;
  s.write("one", "same");
  s.write("copy", "same");
  fs::create_hard_link(s.at("one"), s.at("two"));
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

TEST(Examine, ChangedContentChangesTheState) {
  Scratch s;
  s.write("f", "before");
  platform::Folder folder(s.path());
  const platform::FileId before = folder.examine("f").id;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.write("f", "after!");
  const platform::FileId after = folder.examine("f").id;
  EXPECT_TRUE(after.same_file(before));
  EXPECT_FALSE(after.unchanged(before));
}

TEST(Examine, ALinkIsSeenAsALinkAndFollowed) {
  Scratch s;
  s.write("file", "x");
  if (!s.link("file", "link") || !s.link("missing", "dangling"))
    GTEST_SKIP() << "this system makes no symbolic links here";
  const platform::Folder folder(s.path());
  const platform::Entry link = folder.examine("link");
  EXPECT_TRUE(link.link);
  EXPECT_TRUE(link.regular);
  EXPECT_TRUE(link.id.same_file(folder.examine("file").id));
  EXPECT_TRUE(folder.is_link("link"));
  EXPECT_FALSE(folder.is_link("file"));
  EXPECT_TRUE(folder.exists("dangling"));
  EXPECT_FALSE(folder.examine("dangling").regular);
  EXPECT_EQ(read_all(folder, "link"), "x");
}

// What the removal orders a chain of links by (a link to a link to a file
// goes before the link it leads through): the text as written, the same on
// both systems.
TEST(Examine, ALinksTextIsWhatItHoldsAsWritten) {
  const Scratch s;
  s.write("file", "x");
  fs::create_directory(s.at("sub"));
  if (!s.link("file", "link") || !s.link("link", "link2") ||
      !s.link("missing", "dangling") || !s.link("sub", "to_sub") ||
      !s.link("中文 名", "wide"))
    GTEST_SKIP() << "this system makes no symbolic links here";
  const platform::Folder folder(s.path());
  EXPECT_EQ(folder.link_text("link"), "file");
  EXPECT_EQ(folder.link_text("link2"), "link");
  EXPECT_EQ(folder.link_text("dangling"), "missing");
  EXPECT_EQ(folder.link_text("to_sub"), "sub");
  EXPECT_EQ(folder.link_text("wide"), "中文 名");
  EXPECT_EQ(folder.link_text("file"), std::nullopt);
  EXPECT_EQ(folder.link_text("sub"), std::nullopt);
  EXPECT_EQ(folder.link_text("absent"), std::nullopt);
  // The working directory's folder takes a whole path.
  const platform::Folder here;
  EXPECT_EQ(here.link_text(s / "link2"), "link");
}

// The listing's word on an entry spares the file test a call, but whatever
// it says, an entry is a regular file exactly when what it leads to is one.
TEST(Examine, WhatTheListingSaysNeverChangesTheVerdict) {
  using platform::Listed;
  Scratch s;
  s.write("file", "x");
  fs::create_directory(s.at("sub"));
  if (!s.link("file", "link") || !s.link("link", "link2") ||
      !s.link("missing", "dangling") || !s.link("sub", "to_sub"))
    GTEST_SKIP() << "this system makes no symbolic links here";
  const platform::Folder folder(s.path());
  const struct {
    const char *name;
    bool regular, link;
    Listed listed; // by a system that tells the type
  } cases[] = {{"file", true, false, Listed::regular},
               {"link", true, true, Listed::link},
               {"link2", true, true, Listed::link},
               {"dangling", false, true, Listed::link},
               {"to_sub", false, true, Listed::link},
               {"sub", false, false, Listed::other}};
  std::vector<std::string> names;
  for (const auto &c : cases)
    names.push_back(c.name);
#ifndef _WIN32
  ASSERT_EQ(mkfifo(s.at("fifo").c_str(), 0644), 0);
  names.push_back("fifo");
#endif
  std::map<std::string, Listed> listed;
  folder.each_name([&](std::string_view name, Listed as) {
    listed[std::string(name)] = as;
  });
  ASSERT_EQ(listed.size(), names.size());
  const platform::FileId file = folder.examine("file").id;
#ifndef _WIN32
  EXPECT_TRUE(listed.at("fifo") == Listed::other ||
              listed.at("fifo") == Listed::unknown);
  EXPECT_FALSE(folder.examine("fifo", listed.at("fifo")).regular);
#endif
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Listed as = listed.at(c.name);
    EXPECT_TRUE(as == c.listed || as == Listed::unknown);
    for (Listed given : {as, Listed::unknown}) {
      const platform::Entry e = folder.examine(c.name, given);
      EXPECT_EQ(e.regular, c.regular);
      if (c.regular) {
        EXPECT_TRUE(e.id.unchanged(file));
      }
      EXPECT_EQ(e.link, c.link);
    }
  }
  // An entry replaced since the listing is taken for what it is now: a link
  // listed as a regular file is still followed, and a file listed as a link
  // is still found regular (and counted a link, as listed).
  const platform::Entry link_as_file = folder.examine("link", Listed::regular);
  EXPECT_TRUE(link_as_file.regular && link_as_file.link);
  EXPECT_TRUE(link_as_file.id.unchanged(file));
  const platform::Entry file_as_link = folder.examine("file", Listed::link);
  EXPECT_TRUE(file_as_link.regular && file_as_link.id.unchanged(file));
  EXPECT_FALSE(folder.examine("dangling", Listed::regular).regular);
}

TEST(Refusals, WhatIsNoRegularFileIsNeverRead) {
  Scratch s;
  fs::create_directory(s.at("sub"));
  std::vector<std::string> names{"sub", "missing"};
#ifndef _WIN32
  // Opened without blocking, and refused before any read.
  ASSERT_EQ(mkfifo(s.at("fifo").c_str(), 0644), 0);
  names.push_back("fifo");
#endif
  const platform::Folder folder(s.path());
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(folder.examine(name).regular);
    EXPECT_THROW(platform::ReadFile(folder, name), std::system_error);
  }
#ifndef _WIN32
  EXPECT_EQ(message_of([&] { platform::ReadFile(folder, "fifo"); }),
            "will not read '" + (s / "fifo") +
                "': it is no regular file: Invalid argument");
#endif
  EXPECT_TRUE(
      starts_with(message_of([&] { platform::ReadFile(folder, "missing"); }),
                  "cannot open '" + (s / "missing") + "'"));
}

// A NUL ends the text at every system call: a path holding one, cut there,
// would name the file before it. Each of these must reach nothing at all.
TEST(Refusals, APathHoldingANulNamesNoFile) {
  Scratch s;
  s.write("a", "cut here");
  // Read-only while it is looked at, so that read_only() would say yes if it
  // reached "a"; writable while deletions are tried, so that they would not
  // fail for that reason.
  const auto read_only = [&](bool yes) {
    fs::permissions(s.at("a"),
                    fs::perms::owner_write | fs::perms::group_write |
                        fs::perms::others_write,
                    yes ? fs::perm_options::remove : fs::perm_options::add);
  };
  read_only(true);
  const std::string nul(1, '\0');
  EXPECT_TRUE(starts_with(
      message_of([&] { platform::Folder f(s.path() + nul + "elsewhere"); }),
      "cannot list folder '" + s.path()));
  const platform::Folder folder(s.path()), here;
  const struct {
    const platform::Folder &folder;
    std::string name;
  } cases[] = {{folder, "a" + nul + "b"},
               {folder, "a" + nul},
               {here, (s / "a") + nul},
               {here, s.path() + nul + "/a"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_FALSE(c.folder.examine(c.name).regular);
    EXPECT_FALSE(c.folder.exists(c.name));
    EXPECT_FALSE(c.folder.is_link(c.name));
    EXPECT_FALSE(c.folder.can_read(c.name));
    EXPECT_FALSE(c.folder.read_only(c.name));
    EXPECT_THROW(platform::ReadFile(c.folder, c.name), std::system_error);
    read_only(false);
    EXPECT_THROW(c.folder.remove(c.name), std::system_error);
    // Either refused outright or finding nothing, never a deletion.
    bool removed = false;
    try {
      removed = c.folder.remove_checked(c.name, [](const platform::Entry &) {
        return true;
      }) == platform::Removal::removed;
    } catch (const std::system_error &) {
    }
    EXPECT_FALSE(removed);
    ASSERT_TRUE(s.has("a"));
    read_only(true);
  }
  EXPECT_TRUE(folder.read_only("a"));
  const std::string whole = (s / "new") + nul + "x";
  EXPECT_FALSE(platform::path_exists((s / "a") + nul));
  platform::WriteFile w;
  EXPECT_THROW(w.create_new(whole), std::system_error);
  EXPECT_THROW(platform::create_folders(whole), std::system_error);
  EXPECT_THROW(platform::replace_file(s / "a", whole), std::system_error);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"a"});
  read_only(false);
}

TEST(Reading, BytesAsTheyAreInReadsOfAnySizeAndFromAnyOffset) {
  Scratch s;
  const std::string content("line\r\nsecond\x1a after ^Z\0\r\n\n\r", 27);
  s.write("bytes", content);
  const platform::Folder folder(s.path());
  EXPECT_EQ(read_all(folder, "bytes"), content);
  platform::ReadFile f(folder, "bytes");
  EXPECT_TRUE(f.is_open());
  EXPECT_EQ(f.id().size, content.size());
  char buf[64];
  ASSERT_EQ(f.read(buf, sizeof buf), content.size());
  EXPECT_EQ(f.read(buf, sizeof buf), 0u);
  f.seek(6);
  ASSERT_EQ(f.read(buf, 6), 6u);
  EXPECT_EQ(std::string(buf, 6), "second");
  // A moved file reads on where it was; the one moved from is closed.
  platform::ReadFile moved = std::move(f);
  EXPECT_FALSE(f.is_open());
  ASSERT_EQ(moved.read(buf, 6), 6u);
  EXPECT_EQ(std::string(buf, 6), "\x1a afte");
  moved = platform::ReadFile(folder, "bytes");
  ASSERT_EQ(moved.read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "line");
}

TEST(CreateNew, NeverAnExistingEntryNorALinkAndWritesBytesAsTheyAre) {
  Scratch s;
  s.write("taken", "old");
  platform::WriteFile taken;
  EXPECT_FALSE(taken.create_new(s / "taken"));
  EXPECT_EQ(s.read("taken"), "old");
  if (s.link("target", "planted")) {
    platform::WriteFile planted;
    EXPECT_FALSE(planted.create_new(s / "planted"));
    EXPECT_FALSE(s.has("target"));
  }
  platform::WriteFile fresh;
  ASSERT_TRUE(fresh.create_new(s / "新.txt"));
  fresh.write(std::string("a\r\nb\x1a\0", 6));
  fresh.close();
  EXPECT_EQ(s.read("新.txt"), std::string("a\r\nb\x1a\0", 6));
  platform::WriteFile nowhere;
  EXPECT_THROW(nowhere.create_new(s / "missing/x"), std::system_error);
}

TEST(Removal, RemoveAndTheCheckedRemovalDeleteOnlyWhatTheyAreAskedTo) {
  Scratch s;
  const platform::Folder folder(s.path());
  s.write("plain", "x");
  folder.remove("plain");
  EXPECT_FALSE(s.has("plain"));
  EXPECT_TRUE(starts_with(message_of([&] { folder.remove("plain"); }),
                          "cannot delete '" + (s / "plain") + "'"));

  const struct {
    const char *name;
    bool there, wanted;
    platform::Removal result;
  } cases[] = {{"refused", true, false, platform::Removal::kept},
               {"wanted", true, true, platform::Removal::removed},
               {"missing", false, true, platform::Removal::gone}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.there)
      s.write(c.name, std::string("content of ") + c.name);
    const platform::FileId listed = folder.examine(c.name).id;
    bool asked = false;
    const auto result =
        folder.remove_checked(c.name, [&](const platform::Entry &e) {
          asked = true;
          // What the check sees is the file the listing saw.
          EXPECT_TRUE(e.regular);
          EXPECT_TRUE(e.id.same_file(listed));
          return c.wanted;
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(asked, c.there);
    EXPECT_EQ(s.has(c.name), c.result == platform::Removal::kept);
    if (c.result == platform::Removal::kept) {
      EXPECT_EQ(s.read(c.name), std::string("content of ") + c.name);
    }
  }
  // Nothing of the removals is left behind once they end.
  EXPECT_TRUE(folder.end_removals().empty());
  EXPECT_EQ(folder.names(), std::vector<std::string>{"refused"});
}

TEST(Removal, ADeletedFileComesBackWholeFromItsHandleUnderAFreeName) {
  // A file bigger than one copy step, with a hole in the middle, comes back
  // as it was, under its own name while free and beside it when not.
  Scratch s;
  const platform::Folder folder(s.path());
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); i += 4093)
    content[i] = static_cast<char>('a' + i % 26);
  const struct {
    const char *taken; // newcomers under these names first
    const char *back;
  } cases[] = {
      {"", "f"}, {"f", "f.restored"}, {"f f.restored", "f.restored-2"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.back);
#ifdef _WIN32
    // Windows holds a deleted name until the file's last handle closes,
    // inside restore: nobody else can take it before.
    if (*c.taken)
      continue;
#endif
    s.write("f", content);
    fs::permissions(s.at("f"), fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read);
    const fs::perms perms = fs::status(s.at("f")).permissions();
    const platform::FileId was = folder.examine("f").id;
    platform::ReadFile held(folder, "f");
    EXPECT_EQ(folder.remove_checked(
                  "f", [](const platform::Entry &) { return true; }),
              platform::Removal::removed);
    std::istringstream taken(c.taken);
    for (std::string n; taken >> n;)
      s.write(n, "newcomer");
    EXPECT_EQ(folder.restore("f", held), c.back);
    held = platform::ReadFile();
    EXPECT_TRUE(folder.end_removals().empty());
    EXPECT_TRUE(s.read(c.back) == content) << "not the same bytes";
    const platform::Entry e = folder.examine(c.back);
    EXPECT_EQ(e.id.mtime_ns, was.mtime_ns);
    EXPECT_EQ(fs::status(s.at(c.back)).permissions(), perms);
    for (const std::string &n : folder.names()) {
      EXPECT_EQ(n.find(".dedupe-"), std::string::npos);
      fs::remove(s.at(n));
    }
  }
}

TEST(Files, ReplaceFilePathExistsAndCreateFolders) {
  Scratch s;
  s.write("old", "old content");
  s.write("new", "new content");
  platform::replace_file(s / "new", s / "old");
  EXPECT_EQ(s.read("old"), "new content");
  EXPECT_FALSE(s.has("new"));
  s.write("new", "to a free name");
  platform::replace_file(s / "new", s / "free");
  EXPECT_EQ(s.read("free"), "to a free name");
  EXPECT_THROW(platform::replace_file(s / "new", s / "old"), std::system_error);

  EXPECT_FALSE(platform::path_exists(s / "a"));
  platform::create_folders(s / "a/b/c");
  EXPECT_TRUE(platform::path_exists(s / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(s.at("a/b/c")));
  platform::create_folders(s / "a/b/c"); // already there
  EXPECT_TRUE(platform::path_exists(s / "old"));
  EXPECT_THROW(platform::create_folders(s / "old"), std::system_error);
  EXPECT_THROW(platform::create_folders(s / "old/below"), std::system_error);
}

TEST(Machine, ProcessorsAreThoseTheProcessMayRunOn) {
  const unsigned all = platform::processors();
  EXPECT_GE(all, 1u);
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  if (!SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1)))
    GTEST_SKIP() << "the system keeps the process on all its processors";
  EXPECT_EQ(platform::processors(), 1u);
  SetProcessAffinityMask(GetCurrentProcess(), process);
#else
  {
    const testsupport::OnOneProcessor one;
    ASSERT_TRUE(one.pinned());
    EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&one.before())));
    EXPECT_EQ(platform::processors(), 1u);
  }
#endif
  EXPECT_EQ(platform::processors(), all);
}

#ifndef _WIN32
TEST(Machine, ADiskSpinsAsItsQueueSaysAndMemoryNever) {
  struct stat st;
  for (const char *on_disk : {"/", "/tmp"}) {
    SCOPED_TRACE(on_disk);
    ASSERT_EQ(stat(on_disk, &st), 0);
    if (major(st.st_dev) == 0)
      continue; // a file system of the kernel's own here
    const std::string base = "/sys/dev/block/" +
                             std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev));
    std::ifstream disk(base + "/queue/rotational");
    std::ifstream partition(base + "/../queue/rotational");
    int flag = -1;
    if (!(disk >> flag) && !(partition >> flag))
      GTEST_SKIP() << "no queue of " << base << " to compare with";
    EXPECT_EQ(platform::rotational_disk(on_disk, st.st_dev), flag == 1);
  }
  ASSERT_EQ(stat("/proc/self", &st), 0);
  EXPECT_FALSE(platform::rotational_disk("/proc/self", st.st_dev));
}
#endif

// The removal makes these names and the recovery and the copy search tell
// them: any name they take for private that the removal never made hides a
// user's file, and one they miss leaves a content under a hidden name.
TEST(PrivateNames, WhatTheRemovalMakesIsWhatIsToldForPrivate) {
  using platform::Private;
  EXPECT_EQ(platform::private_name(4242, 7, Private::removing),
            ".dedupe-4242-7.removing");
  EXPECT_EQ(platform::private_name(4242, 0, Private::restoring),
            ".dedupe-4242-0.restoring");
  struct Case {
    const char *name;
    std::optional<Private> kind;
    long process;
  };
  const Case cases[] = {
      {".dedupe-4242-7.removing", Private::removing, 4242},
      {".dedupe-9-0.restoring", Private::restoring, 9},
      {".dedupe-x.removing", Private::removing, 0},
      {"dedupe-4242-7.removing", std::nullopt, 0},
      {"dedupe-4242-7.removing.recovered", std::nullopt, 0},
      {".dedupe-4242-7.removing.txt", std::nullopt, 0},
      {".dedupe-4242-7", std::nullopt, 0},
      {"photo.removing", std::nullopt, 0},
      {".dedupe-", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::private_kind(c.name), c.kind);
    EXPECT_EQ(platform::private_process(c.name), c.process);
  }
}

} // namespace
