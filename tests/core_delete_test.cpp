// The deletion pass: what it deletes, what it must leave, where it stops.
#include "scan/remove.h"
#include "scan/scan.h"
#include "support/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempDir;

namespace {

std::set<std::string> names_in(const std::string &folder) {
  auto names = testsupport::list_names(folder);
  return {names.begin(), names.end()};
}

std::string copy_path(const scan::Result &r, size_t i) {
  return r.files[r.copies.at(i).index].path();
}
std::string kept_path(const scan::Result &r, size_t i) {
  return r.files[r.copies.at(i).kept].path();
}

TEST(DeleteCopies, DeletesExactlyTheCopiesAndKeepsTheFirst) {
  // What the scan reports is what goes: check and removal must not drift.
  TempDir dir;
  const std::map<std::string, std::string> content = {
      {"a", "three"}, {"b", "three"}, {"c", "three"},
      {"x", "two"},   {"y", "two"},   {"solo", "one"}};
  for (const auto &[name, text] : content)
    testsupport::write_file(dir / name, text);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  testsupport::write_file(dir / "sub/a", "three");

  const scan::Result r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(r.copies.size(), 3u);
  std::set<std::string> expected = names_in(dir.path());
  for (const scan::Copy &c : r.copies)
    expected.erase(testsupport::name_in(dir.path(), r.files[c.index].path()));

  scan::delete_copies(r);
  EXPECT_EQ(names_in(dir.path()), expected);
  // Which group comes first is the listing's affair; each kept file still
  // holds what its copy held.
  for (const scan::Copy &c : r.copies)
    EXPECT_EQ(
        testsupport::read_file(r.files[c.kept].path()),
        content.at(testsupport::name_in(dir.path(), r.files[c.index].path())));
  EXPECT_EQ(testsupport::read_file(dir / "sub/a"), "three");

  EXPECT_TRUE(testsupport::scan_quietly(dir.path()).copies.empty())
      << "a second run still finds copies";
}

TEST(DeleteCopies, EveryHandleOfADeletedCopyIsClosedSoonAfter) {
  // The last handles of deleted copies are closed without the pass waiting:
  // more of them than may wait at once, and none stays open for long.
  const auto open_descriptors = [] {
    return testsupport::list_names("/proc/self/fd").size();
  };
  TempDir dir;
  for (int i = 0; i < 400; ++i)
    testsupport::write_file(dir / ("f" + std::to_string(i)),
                            "content " + std::to_string(i % 100));
  const scan::Result r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(r.copies.size(), 300u);
  const size_t before = open_descriptors();
  std::vector<size_t> deleted;
  scan::delete_copies(r, &deleted);
  EXPECT_EQ(deleted.size(), 300u);
  EXPECT_EQ(names_in(dir.path()).size(), 100u);
  size_t now = open_descriptors();
  for (int waited = 0; now > before && waited < 500; ++waited) {
    usleep(10 * 1000);
    now = open_descriptors();
  }
  EXPECT_LE(now, before) << "handles of deleted copies were left open";
}

TEST(DeleteCopies, LinksToTheKeptFileSurvive) {
  TempDir dir;
  // With the copy listed first the others would be copies of it, which is
  // another case; this one is about links to the file that stays, so the
  // copy gets a name and a place in the creation order that the listing
  // puts later. Some file systems list by name hash (ext4), others newest
  // first (tmpfs): only the listing itself tells.
  std::string copy;
  for (int k = 0; k < 20 && copy.empty(); ++k) {
    const std::string name = "c" + std::to_string(k);
    for (const std::string &n : testsupport::list_names(dir.path()))
      ASSERT_EQ(unlink((dir / n).c_str()), 0) << n;
    if (k % 2)
      testsupport::write_file(dir / name, "same");
    testsupport::write_file(dir / "a", "same");
    ASSERT_EQ(symlink("a", (dir / "l").c_str()), 0);
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "h").c_str()), 0);
    if (k % 2 == 0)
      testsupport::write_file(dir / name, "same");
    if (testsupport::list_names(dir.path()).front() != name)
      copy = name;
  }
  ASSERT_FALSE(copy.empty());

  const scan::Result r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(r.copies.size(), 1u);
  EXPECT_EQ(copy_path(r, 0), dir / copy);
  scan::delete_copies(r);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a", "l", "h"}));
  EXPECT_EQ(testsupport::read_file(dir / "l"), "same");
}

TEST(DeleteCopies, ChainsOfLinksAmongTheCopiesGoWhole) {
  // lib.so -> lib.so.1 -> lib.so.1.2, twice over: deleting a link before the
  // one that leads through it leaves that one leading nowhere, and kept,
  // however the threads of the pass happen to meet.
  TempDir dir;
  constexpr int kGroups = 24;
  for (int g = 0; g < kGroups; ++g) {
    const std::string content = "content " + std::to_string(g);
    for (const std::string side : {"a", "b"}) {
      const std::string base = "g" + std::to_string(g) + side;
      testsupport::write_file(dir / (base + ".so.1.2"), content);
      ASSERT_EQ(
          symlink((base + ".so.1.2").c_str(), (dir / (base + ".so.1")).c_str()),
          0);
      ASSERT_EQ(
          symlink((base + ".so.1").c_str(), (dir / (base + ".so")).c_str()), 0);
      ASSERT_EQ(
          symlink((base + ".so").c_str(), (dir / (base + ".dev")).c_str()), 0);
    }
  }
  const scan::Result r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(r.copies.size(), 4u * kGroups);
  std::vector<size_t> deleted;
  EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
  EXPECT_EQ(deleted.size(), r.copies.size());
  const std::set<std::string> left = names_in(dir.path());
  EXPECT_EQ(left.size(), 4u * kGroups);
  for (const std::string &name : left)
    EXPECT_EQ(testsupport::read_file(dir / name).substr(0, 8), "content ")
        << name;
}

// A scan result in an order of our choosing, since the listing's order is
// the file system's.
scan::Result result_of(const std::vector<std::string> &paths) {
  scan::Result r;
  for (const std::string &p : paths) {
    scan::File f{nullptr, p, {}};
    EXPECT_TRUE(testsupport::regular_file(p, &f.id)) << p;
    r.files.push_back(f);
    r.fingerprints.push_back(
        testsupport::fingerprint_from_text(testsupport::fingerprint(p)));
  }
  r.copies = scan::find_copies(r.files, r.fingerprints);
  return r;
}

TEST(DeleteCopies, EveryNameOfARedundantFileGoes) {
  // Deleting one name of a file moves the status-change time of its other
  // names; that is no change of the file, and those names go too.
  for (bool kept_first : {true, false}) {
    SCOPED_TRACE(kept_first ? "kept file listed first" : "hard links first");
    TempDir dir;
    testsupport::write_file(dir / "a", "same");
    testsupport::write_file(dir / "h1", "same");
    ASSERT_EQ(link((dir / "h1").c_str(), (dir / "h2").c_str()), 0);
    const scan::Result r = kept_first
                               ? result_of({dir / "a", dir / "h1", dir / "h2"})
                               : result_of({dir / "h1", dir / "h2", dir / "a"});
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(scan::delete_copies(r));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::set<std::string> left = kept_first
                                           ? std::set<std::string>{"a"}
                                           : std::set<std::string>{"h1", "h2"};
    EXPECT_EQ(names_in(dir.path()), left);
  }
}

TEST(DeleteCopies, LinkToACopyGoesWithIt) {
  // Both are listed as copies, so both must go whichever comes first; the
  // link must not be left dangling.
  for (bool link_first : {false, true}) {
    SCOPED_TRACE(link_first ? "link first" : "copy first");
    TempDir dir;
    testsupport::write_file(dir / "a", "same");
    testsupport::write_file(dir / "c", "same");
    ASSERT_EQ(symlink("c", (dir / "l").c_str()), 0);
    const scan::Result r = link_first
                               ? result_of({dir / "a", dir / "l", dir / "c"})
                               : result_of({dir / "a", dir / "c", dir / "l"});
    ASSERT_EQ(r.copies.size(), 2u);

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(scan::delete_copies(r));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
  }
}

TEST(DeleteCopies, CopyGoneSinceTheScanIsSkippedAndThePassGoesOn) {
  // A nested run, or a second instance, got there first: no failure.
  TempDir dir;
  for (const char *n : {"a", "b", "c"})
    testsupport::write_file(dir / n, "same");
  const scan::Result r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(r.copies.size(), 2u);
  ASSERT_EQ(unlink(copy_path(r, 0).c_str()), 0);

  testing::internal::CaptureStderr();
  std::vector<size_t> deleted;
  EXPECT_NO_THROW(scan::delete_copies(r, &deleted));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dedupe: skipped '" + copy_path(r, 0) + "': it is gone\n");
  EXPECT_EQ(deleted, std::vector<size_t>{1});
  EXPECT_FALSE(testsupport::entry_exists(copy_path(r, 1)));
  EXPECT_TRUE(testsupport::entry_exists(kept_path(r, 0)));
}

// Ways another program may change a file between the scan and the deletion.
struct Change {
  const char *what;
  std::function<void(const std::string &)> apply;
};

void set_mtime(const std::string &path, const timespec &t) {
  const timespec times[2] = {{0, UTIME_OMIT}, t};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtime_of(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

const Change kChanges[] = {
    {"grown",
     [](const std::string &p) { testsupport::write_file(p, "same+"); }},
    {"rewritten, same size, older time",
     [](const std::string &p) {
       timespec t = mtime_of(p);
       testsupport::write_file(p, "SAME");
       t.tv_sec -= 100;
       set_mtime(p, t);
     }},
    {"same bytes, only touched",
     [](const std::string &p) {
       timespec t = mtime_of(p);
       t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
       set_mtime(p, t);
     }},
    {"replaced by another file with the same bytes and time",
     [](const std::string &p) {
       const timespec t = mtime_of(p);
       testsupport::write_file(p + ".new", "same");
       set_mtime(p + ".new", t);
       ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
     }},
};

// A folder with two groups, so that a skip in the first group can be seen
// not to end the pass.
struct TwoGroups {
  TempDir dir;
  scan::Result r;
  size_t first = 0, second = 1; // positions in r.copies

  TwoGroups() {
    testsupport::write_file(dir / "a1", "same");
    testsupport::write_file(dir / "a2", "same");
    testsupport::write_file(dir / "b1", "other");
    testsupport::write_file(dir / "b2", "other");
    r = testsupport::scan_quietly(dir.path());
    if (r.copies.size() == 2 &&
        testsupport::read_file(copy_path(r, 0)) != "same")
      std::swap(first, second);
  }
};

TEST(DeleteCopies, CopyChangedSinceTheScanIsKept) {
  for (const Change &change : kChanges) {
    SCOPED_TRACE(change.what);
    TwoGroups g;
    ASSERT_EQ(g.r.copies.size(), 2u);
    const std::string copy = copy_path(g.r, g.first);
    change.apply(copy);
    const std::string content = testsupport::read_file(copy);

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(scan::delete_copies(g.r));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testsupport::read_file(copy), content);
    EXPECT_FALSE(testsupport::entry_exists(copy_path(g.r, g.second)));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(copy), std::string::npos) << err;
  }
}

TEST(DeleteCopies, CopyWhoseKeptFileChangedOrWentIsKept) {
  std::vector<Change> changes(std::begin(kChanges), std::end(kChanges));
  changes.push_back({"removed", [](const std::string &p) {
                       ASSERT_EQ(unlink(p.c_str()), 0);
                     }});
  for (const Change &change : changes) {
    SCOPED_TRACE(change.what);
    TwoGroups g;
    ASSERT_EQ(g.r.copies.size(), 2u);
    const std::string copy = copy_path(g.r, g.first);
    change.apply(kept_path(g.r, g.first));

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(scan::delete_copies(g.r));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testsupport::read_file(copy), "same");
    EXPECT_FALSE(testsupport::entry_exists(copy_path(g.r, g.second)));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(copy), std::string::npos) << err;
  }
}

TEST(DeleteCopies, ReadOnlyCopyStopsThePass) {
  // Root could unlink it regardless; a copy without write permission must
  // still count as one that cannot be deleted, and stop the pass there.
  TempDir dir;
  for (int i = 0; i < 60; ++i)
    testsupport::write_file(dir / ("c" + std::to_string(i)), "same");
  scan::Result r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(r.copies.size(), 59u);
  const std::string read_only = copy_path(r, 1);
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  // A change of mode after the scan is a change of the file; scan again.
  r = testsupport::scan_quietly(dir.path());
  ASSERT_EQ(copy_path(r, 1), read_only);

  try {
    scan::delete_copies(r);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception &e) {
    EXPECT_NE(std::string(e.what()).find(read_only), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(testsupport::entry_exists(read_only));
  EXPECT_TRUE(testsupport::entry_exists(kept_path(r, 0)));
  // Those before it in the pass went, it and those after it stay, however
  // many threads work ahead.
  EXPECT_FALSE(testsupport::entry_exists(copy_path(r, 0)));
  for (size_t i = 2; i < r.copies.size(); ++i)
    EXPECT_TRUE(testsupport::entry_exists(copy_path(r, i))) << copy_path(r, i);
}

} // namespace
