// The fast path of the scan gives what fingerprinting every file would give.
#include "concurrency/reads_at_once.h"
#include "platform/testing.h"
#include "scan/candidates.h"
#include "scan/fingerprint_files.h"
#include "scan/fingerprints_ahead.h"
#include "scan/listing.h"
#include "scan/read.h"
#include "scan/scan.h"
#include "scan/threads.h"
#include "support/core.h"
#include "support/one_processor.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace {

class CountingObserver : public scan::Observer {
public:
  void file_finished(size_t, size_t) override { ++finished; }
  size_t finished = 0;
};

// The whole scan of the folder `folder` opens, through it, with the file
// list thrown away.
scan::Result scan_through(std::shared_ptr<const platform::Folder> folder) {
  scan::Observer quiet;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const scan::Result r = scan::run(folder->path(), quiet, null_fd,
                                   [&](const std::string &) { return folder; });
  close(null_fd);
  return r;
}

class Folder : public ::testing::Test {
protected:
  void put(const std::string &name, const std::string &content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // The redundant copies the slow way: a full fingerprint of every file.
  std::set<std::string> copies_by_full_fingerprints() {
    std::set<std::string> copies, seen;
    for (const scan::File &f : testsupport::list_regular_files(dir_)) {
      std::string fp = testsupport::fingerprint(f.path());
      if (!seen.insert(fp).second)
        copies.insert(f.path());
    }
    return copies;
  }
  std::set<std::string> copies_by_scan() {
    CountingObserver observer;
    int null_fd = open("/dev/null", O_WRONLY);
    scan::Result r = scan::run(dir_, observer, null_fd);
    close(null_fd);
    EXPECT_EQ(observer.finished, r.files.size());
    std::set<std::string> copies;
    for (const scan::Copy &c : r.copies)
      copies.insert(r.files[c.index].path());
    return copies;
  }
  testsupport::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(Folder, OnlyFilesThatMayHaveACopyAreFingerprinted) {
  const std::string block(8192, 'b');
  struct Entry {
    std::string name;
    std::string content;
    bool wanted;
  };
  std::vector<Entry> entries = {
      {"unique-size", "abc", false},
      {"small-a", "12345", true}, // same size, different content: both
      {"small-b", "54321", true}, // fit in one block, so both are hashed
      {"empty-1", "", true},
      {"empty-2", "", true},
      // A few files of a size that fit in one read are read whatever their
      // blocks: they are told apart by their bytes as they are read.
      {"few-1", std::string(9000, '1'), true},
      {"few-2", std::string(9000, '2'), true},
      {"big-same-start-1", block + "tail-1", true},
      {"big-same-start-2", block + "tail-2", true},
      {"big-other-start", std::string(8192, 'c') + "tail-3", false},
      // Past two blocks, the last block tells apart what the first cannot;
      // an equal last block leaves them to be read.
      {"long-other-end-1", block + block + block + "1", false},
      {"long-other-end-2", block + block + block + "2", false},
      {"long-same-end-1", block + "x" + block + block, true},
      {"long-same-end-2", block + "y" + block + block, true},
      // Past one read the blocks are asked however few share the size.
      {"past-a-read-1", std::string(scan::kReadSize, 'r') + "1", false},
      {"past-a-read-2", std::string(scan::kReadSize, 's') + "1", false},
  };
  // Many of a size are keyed: each of these has a first block of its own.
  for (const size_t size : {block.size() + 6, 3 * block.size() + 1})
    for (size_t i = 0; i < scan::kWholeAtMost; ++i)
      entries.push_back(
          {"crowd-" + std::to_string(size) + "-" + std::to_string(i),
           std::string(size, static_cast<char>('d' + i)), false});
  for (const Entry &e : entries)
    put(e.name, e.content);
  std::vector<scan::File> files = testsupport::list_regular_files(dir_);
  for (unsigned threads : {1u, 4u}) {
    std::vector<char> wanted =
        scan::choose_candidates(platform::Folder(), files, threads).to_read;
    for (size_t k = 0; k < files.size(); ++k) {
      std::string name = fs::path(files[k].path()).filename();
      for (const Entry &e : entries)
        if (name == e.name) {
          EXPECT_EQ(bool(wanted[k]), e.wanted) << name << " " << threads;
        }
    }
  }
}

TEST(Sampling, FilesOfASharedSizeAreWantedAmongManySizesOfTheirOwn) {
  // Exactly the files whose size another shares are wanted; none is read,
  // none being past one block. Thousands of sizes, most of one file, and then a
  // second file of every seventh one, met again only once all the others have
  // been seen.
  std::vector<scan::File> files;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    files.emplace_back();
    files.back().name = "f" + std::to_string(i);
    files.back().id.size = (i * 7919) % 8192;
    files.back().id.file = i + 1;
  }
  for (size_t i = 0; i < 3000; i += 7) {
    files.push_back(files[i]);
    files.back().id.file += 100000;
  }
  std::map<std::uint64_t, int> of_size;
  for (const scan::File &f : files)
    ++of_size[f.id.size];
  const std::vector<char> wanted =
      scan::choose_candidates(platform::Folder(), files, 2).to_read;
  ASSERT_EQ(wanted.size(), files.size());
  size_t count = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    EXPECT_EQ(bool(wanted[k]), of_size[files[k].id.size] > 1) << k;
    count += wanted[k];
  }
  EXPECT_EQ(count, 2 * 429u);
}

TEST_F(Folder, NamesOfOneFileAreReadOnceAndCountAsOne) {
  // Hard links and a symbolic link share the file's size, but they are no
  // partner of it: a file of a size no other file has is not read at all,
  // whatever its names; one that has a partner is read under one name.
  put("alone", "no other file is this long");
  put("pair-a", "twins");
  put("pair-b", "twins");
  for (int i = 0; i < 5; ++i) {
    fs::create_hard_link(dir_ / "alone",
                         dir_ / ("alone-hard" + std::to_string(i)));
    fs::create_hard_link(dir_ / "pair-a",
                         dir_ / ("pair-hard" + std::to_string(i)));
  }
  fs::create_symlink("alone", dir_ / "alone-link");
  fs::create_symlink("pair-a", dir_ / "pair-link");
  const std::vector<scan::File> files = testsupport::list_regular_files(dir_);
  const scan::Candidates c =
      scan::choose_candidates(platform::Folder(dir_), files, 2);
  size_t wanted = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    wanted += c.to_read[k];
    EXPECT_TRUE(files[c.first_of(k)].id.same_file(files[k].id))
        << files[k].name;
    EXPECT_LE(c.first_of(k), k);
    if (files[k].name.view().rfind("alone", 0) == 0) {
      EXPECT_FALSE(c.to_read[k]) << files[k].name;
    }
  }
  EXPECT_EQ(wanted, 2u) << "one name of each of the two files of size 5";
  // Read once, they still give each name its file's fingerprint: the copies
  // are those that full fingerprints of every name give.
  std::vector<scan::Fingerprint> full;
  for (const scan::File &f : files)
    full.push_back(
        testsupport::fingerprint_from_text(testsupport::fingerprint(f.path())));
  std::set<std::string> expected;
  for (const scan::Copy &cp : scan::find_copies(files, full))
    expected.insert(files[cp.index].path());
  EXPECT_EQ(copies_by_scan(), expected);
  EXPECT_FALSE(expected.empty());
}

TEST_F(Folder, ManyFilesThatPartInTheMiddleNeedNoDigestUnlessPartnered) {
  // Equal in size and in both end blocks, different inside: a fast hash of
  // each tells most apart, so that only those with a partner are digested.
  // A group of copies, where that pass would only read everything twice, is
  // read the plain way; either way the copies are those of full digests.
  const std::string head(20000, 'h'), tail(20000, 't');
  for (int i = 0; i < 40; ++i) {
    put("mid" + std::to_string(i),
        head + std::to_string(i % 37 + 1000) + tail); // 3 pairs among 40
    put("same" + std::to_string(i), std::string(30000, 's') +
                                        (i < 35 ? "x" : std::to_string(i)) +
                                        std::string(30000, 'e'));
  }
  const std::vector<scan::File> files = testsupport::list_regular_files(dir_);
  const scan::Candidates c =
      scan::choose_candidates(platform::Folder(dir_), files, 4);
  size_t mids_wanted = 0;
  for (size_t k = 0; k < files.size(); ++k)
    if (files[k].name.view().rfind("mid", 0) == 0)
      mids_wanted += c.to_read[k];
  EXPECT_EQ(mids_wanted, 6u) << "three pairs";
  EXPECT_EQ(copies_by_scan(), copies_by_full_fingerprints());
  EXPECT_EQ(copies_by_scan().size(), 3u + 34u);
}

// Sizes, first blocks and contents that collide in every combination.
TEST_F(Folder, ScanFindsExactlyTheCopiesThatFullFingerprintsFind) {
  std::mt19937 rng(20261220);
  std::vector<std::string> originals;
  for (int i = 0; i < 60; ++i) {
    size_t size =
        std::vector<size_t>{0, 1, 100, 8191, 8192, 8193, 20000}[rng() % 7];
    std::string s(size, '\0');
    for (auto &c : s)
      c = static_cast<char>('a' + rng() % 3);
    // Large files mostly share their first block, then differ late.
    if (size > 8192 && rng() % 2) {
      std::fill(s.begin(), s.begin() + 8192, 'z');
      s.back() = static_cast<char>('a' + rng() % 2);
    }
    originals.push_back(s);
  }
  for (int i = 0; i < 200; ++i)
    put("f" + std::to_string(i), originals[rng() % originals.size()]);
  EXPECT_EQ(copies_by_scan(), copies_by_full_fingerprints());
}

// Big files of one size whose first and last blocks agree are read side by
// side; they must part wherever their bytes part, into more groups than are
// read at once, and a file that fails must not take the others with it.
TEST_F(Folder, FilesReadSideBySideGetEachTheirOwnContentsDigest) {
  const size_t size = 5 * scan::kReadSize + 123;
  std::mt19937 rng(7);
  std::vector<std::string> contents;
  for (int v = 0; v < 5; ++v) {
    std::string s(size, 'm');
    // Parted in the first read, in a middle one, or in the last byte but one.
    const size_t at[] = {100, 3 * scan::kReadSize + 5, size - 2, 2 * 8192 + 1,
                         size / 2};
    s[at[v]] = static_cast<char>('A' + v);
    contents.push_back(s);
  }
  for (int i = 0; i < 23; ++i)
    put("g" + std::to_string(i), contents[rng() % contents.size()]);
  EXPECT_EQ(copies_by_scan(), copies_by_full_fingerprints());

  // A file that fails, first or later, must not take the others with it,
  // whether the group is read on one thread or with helpers.
  for (size_t failing_at : {size_t{3}, size_t{0}}) {
    for (unsigned helpers : {0u, 1u, 3u}) {
      SCOPED_TRACE("failing " + std::to_string(failing_at) + ", helpers " +
                   std::to_string(helpers));
      std::vector<scan::File> files = testsupport::list_regular_files(dir_);
      std::vector<size_t> members;
      for (size_t k = 0; k < files.size() && members.size() < 8; ++k)
        members.push_back(k);
      const std::string failing = files[members[failing_at]].path();
      std::vector<std::string> expected;
      for (size_t k : members)
        expected.push_back(testsupport::fingerprint(files[k].path()));
      fs::remove(failing);
      put(fs::path(failing).filename(), contents[0]); // another file, same name
      const platform::Folder here;
      const std::vector<scan::Fingerprint> got =
          scan::fingerprints_side_by_side(here, files, members, nullptr,
                                          nullptr, helpers);
      for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(files[members[i]].path());
        EXPECT_EQ(got[i], i == failing_at ? "" : expected[i]);
      }
      std::vector<std::string> texts = expected;
      texts[failing_at] = "";
      EXPECT_EQ(testsupport::classes_differ(
                    scan::fingerprints_side_by_side(
                        here, files, members, nullptr, nullptr, helpers, true),
                    texts),
                "");
    }
  }
}

// Two groups read in step on one thread, the shorter ending first: each file
// still gets its own content's digest wherever the files part, and one that
// fails takes no other with it.
TEST_F(Folder, TwoGroupsReadInStepGetEachTheirOwnContentsDigest) {
  const size_t short_size = 3 * scan::kReadSize + 100;
  const size_t long_size = 7 * scan::kReadSize + 5;
  std::string s(short_size, 's'), l(long_size, 'l');
  put("s0", s);
  put("s1", s);
  s[short_size / 2] = 'X';
  put("s2", s); // parts in the middle
  put("s3", std::string(short_size, 's'));
  put("l0", l);
  l[long_size - 2] = 'Y';
  put("l1", l); // parts in the last byte but one
  put("l2", std::string(long_size, 'l'));
  put("l3", l);
  std::vector<scan::File> files = testsupport::list_regular_files(dir_);
  std::vector<size_t> shorter, longer;
  std::vector<std::string> expected;
  for (size_t k = 0; k < files.size(); ++k) {
    (files[k].id.size == short_size ? shorter : longer).push_back(k);
    expected.push_back(testsupport::fingerprint(files[k].path()));
  }
  ASSERT_EQ(shorter.size(), 4u);
  ASSERT_EQ(longer.size(), 4u);
  const size_t failing = longer[2];
  fs::remove(files[failing].path());
  put(fs::path(files[failing].path()).filename(), l); // another file
  const platform::Folder here;
  for (bool shorter_first : {true, false}) {
    SCOPED_TRACE(shorter_first ? "shorter first" : "longer first");
    const std::vector<size_t> &a = shorter_first ? shorter : longer;
    const std::vector<size_t> &b = shorter_first ? longer : shorter;
    const std::vector<std::vector<scan::Fingerprint>> got =
        scan::fingerprints_in_step(here, files, {a, b});
    ASSERT_EQ(got.size(), 2u);
    for (size_t g = 0; g < 2; ++g)
      for (size_t i = 0; i < 4; ++i) {
        const size_t k = (g == 0 ? a : b)[i];
        SCOPED_TRACE(files[k].path());
        EXPECT_EQ(got[g][i], k == failing ? "" : expected[k]);
      }
  }
}

// Enough groups in step to fill the wide vectors, of lengths that end at
// different reads: each file gets its own content's digest, one that parts
// in the middle its own, one that fails nothing and takes none with it;
// whole groups among them, told apart by their bytes, as those digests are.
TEST_F(Folder, ManyGroupsReadInStepGetEachTheirOwnContentsDigest) {
  std::mt19937 rng(13);
  std::vector<std::vector<std::string>> names(12);
  for (size_t g = 0; g < names.size(); ++g) {
    std::string content((2 + g % 3) * scan::kReadSize + g, '\0');
    for (char &c : content)
      c = static_cast<char>(rng());
    for (int i = 0; i < 2 + static_cast<int>(g % 2); ++i) {
      names[g].push_back("m" + std::to_string(g) + "_" + std::to_string(i));
      if (g == 5 && i == 1)
        content[content.size() / 2] ^= 1;
      put(names[g].back(), content);
    }
  }
  std::vector<scan::File> files = testsupport::list_regular_files(dir_);
  std::map<std::string, size_t> position;
  for (size_t k = 0; k < files.size(); ++k)
    position[std::string(files[k].name.view())] = k;
  std::vector<std::vector<size_t>> groups;
  std::map<size_t, std::string> expected;
  for (const auto &group : names) {
    groups.emplace_back();
    for (const std::string &name : group) {
      groups.back().push_back(position.at(name));
      expected[position.at(name)] =
          testsupport::fingerprint((dir_ / name).string());
    }
  }
  const size_t failing = groups[8][0];
  fs::remove(files[failing].path());
  put(std::string(files[failing].name.view()), "another file");
  const platform::Folder here;
  for (const std::vector<char> &whole :
       {std::vector<char>{}, std::vector<char>{1, 0, 1, 1, 0, 1, 0, 0, 1, 1}}) {
    SCOPED_TRACE(whole.empty() ? "digests" : "some whole");
    const std::vector<std::vector<scan::Fingerprint>> got =
        scan::fingerprints_in_step(here, files, groups, nullptr, nullptr,
                                   whole);
    ASSERT_EQ(got.size(), groups.size());
    std::vector<scan::Fingerprint> all;
    std::vector<std::string> texts;
    for (size_t g = 0; g < groups.size(); ++g)
      for (size_t i = 0; i < groups[g].size(); ++i) {
        const size_t k = groups[g][i];
        SCOPED_TRACE(files[k].path());
        all.push_back(got[g][i]);
        texts.push_back(k == failing ? "" : expected[k]);
        if (g >= whole.size() || !whole[g]) {
          EXPECT_EQ(got[g][i], texts.back());
        }
      }
    EXPECT_EQ(testsupport::classes_differ(all, texts), "");
  }
}

// On one processor, a folder with a few groups of big files, too many to be
// read at once, has their pieces read in step; what it finds is what full
// digests find.
TEST_F(Folder, GroupsReadTwoByTwoFindWhatFullDigestsFind) {
  std::mt19937 rng(11);
  for (int g = 0; g < 2; ++g) {
    std::string content((1 << 20) + 4096 * (g % 3), 'a');
    for (size_t i = 0; i < content.size(); i += 4096)
      content[i] = static_cast<char>(rng());
    for (int i = 0; i < 10; ++i) {
      std::string file = content;
      if (g == 1 && i == 2)
        file[file.size() / 2] ^= 1; // parts from its group in the middle
      put("g" + std::to_string(g) + "_" + std::to_string(i), file);
    }
  }
  std::set<std::string> found;
  {
    const testsupport::OnOneProcessor one;
    ASSERT_TRUE(one.pinned());
    found = copies_by_scan();
  }
  EXPECT_EQ(found, copies_by_full_fingerprints());
  EXPECT_EQ(found.size(), 2u * 9 - 1);
}

// Groups of one size and both end blocks, too big to be read side by side
// at once, are sampled together: each group is judged, and its files keyed,
// by its own place in the samples, whether or not the groups before it were
// hashed in full.
TEST(Sampling, APairInALaterGroupIsFoundWhateverTheGroupsBeforeIt) {
  struct Group {
    size_t files;
    std::vector<size_t> equal; // positions in listing order of one content
  };
  struct Case {
    const char *what;
    std::array<Group, 3> groups; // of one size each, in order of size
  };
  // Every group more than is read side by side at once, none more than the
  // sample; a group of 9 with 3 equal is not hashed (a quarter partnered).
  const Case cases[] = {
      {"every group hashed", {{{12, {}}, {12, {}}, {12, {5, 9}}}}},
      {"a group between not hashed",
       {{{12, {}}, {9, {0, 1, 2}}, {16, {10, 14}}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const auto content = [](size_t g, size_t marker) {
      std::string s(3 * scan::kBlockSize + 100 + g, 'm');
      s.replace(2 * scan::kBlockSize - 50, 12,
                "middle-" + std::to_string(10000 + marker));
      return s;
    };
    for (size_t g = 0; g < c.groups.size(); ++g) {
      ASSERT_GT(c.groups[g].files, scan::kSideBySideAtMost);
      for (size_t i = 0; i < c.groups[g].files; ++i)
        testsupport::write_file(
            dir / ("g" + std::to_string(g) + "-" + std::to_string(i)),
            content(g, i));
    }
    // The equal ones by their place in the listing, which rewriting a
    // file's bytes leaves as it is.
    const std::vector<scan::File> listed =
        testsupport::list_regular_files(dir.path());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      std::vector<std::string> in_group;
      for (const scan::File &f : listed)
        if (f.name.view().starts_with("g" + std::to_string(g) + "-"))
          in_group.push_back(f.path());
      for (size_t i : c.groups[g].equal)
        testsupport::write_file(in_group[i], content(g, 999));
    }
    std::set<std::string> full, seen;
    for (const scan::File &f : testsupport::list_regular_files(dir.path()))
      if (!seen.insert(testsupport::fingerprint(f.path())).second)
        full.insert(f.path());
    const scan::Result r = testsupport::scan_quietly(dir.path());
    std::set<std::string> found;
    for (const scan::Copy &cp : r.copies)
      found.insert(r.files[cp.index].path());
    EXPECT_EQ(found, full);
    size_t expected = 0;
    for (const Group &g : c.groups)
      expected += g.equal.empty() ? 0 : g.equal.size() - 1;
    EXPECT_EQ(full.size(), expected);
  }
}

// The fast keys only sort files into those that may be equal, but a key
// that misses a difference costs a digest, and one that misses where a word
// lies costs one for every pair of files with the same words in another
// order: one bit anywhere, about the stripes and folds of the wide lanes and
// the reads, and swapped pieces all change the key; a copy does not.
TEST(Keys, ContentKeysChangeWithAnyByteAndWhereItLies) {
  testsupport::TempDir dir;
  const size_t size = 3 * scan::kReadSize + 100;
  std::mt19937 rng(5);
  std::string base(size, '\0');
  for (char &c : base)
    c = static_cast<char>(rng());
  std::vector<std::pair<std::string, std::string>> variants = {{"copy", base}};
  for (size_t at :
       {size_t{0}, size_t{63}, size_t{64}, size_t{1023}, size_t{1024},
        scan::kReadSize - 1, scan::kReadSize, size - 37, size - 1}) {
    std::string v = base;
    v[at] ^= 4;
    variants.push_back({"bit at " + std::to_string(at), v});
  }
  std::string stripes = base;
  std::swap_ranges(stripes.begin() + 128, stripes.begin() + 192,
                   stripes.begin() + 320);
  variants.push_back({"two stripes of one fold swapped", stripes});
  std::string reads = base;
  std::swap_ranges(reads.begin(), reads.begin() + scan::kReadSize,
                   reads.begin() + scan::kReadSize);
  variants.push_back({"two reads swapped", reads});
  const std::string zeros(size, '\0');
  std::string late_zero = zeros;
  late_zero[size - 70] = 1;
  std::string early_zero = zeros;
  early_zero[70] = 1;
  variants.push_back({"zeros", zeros});
  variants.push_back({"zeros, one late", late_zero});
  variants.push_back({"zeros, one early", early_zero});
  testsupport::write_file(dir / "base", base);
  for (size_t i = 0; i < variants.size(); ++i)
    testsupport::write_file(dir / ("v" + std::to_string(i)),
                            variants[i].second);
  const platform::Folder folder(dir.path());
  std::map<std::string, size_t> key;
  for (const scan::File &f : testsupport::list_regular_files(dir.path())) {
    const std::optional<size_t> k = scan::content_key(folder, f, nullptr);
    ASSERT_TRUE(k) << f.name;
    key[std::string(f.name.view())] = *k;
  }
  EXPECT_EQ(key.at("v0"), key.at("base")) << "a copy";
  for (size_t i = 1; i < variants.size(); ++i) {
    SCOPED_TRACE(variants[i].first);
    EXPECT_NE(key.at("v" + std::to_string(i)), key.at("base"));
    for (size_t j = 1; j < i; ++j)
      EXPECT_NE(key.at("v" + std::to_string(i)),
                key.at("v" + std::to_string(j)))
          << variants[j].first;
  }
}

// Opens another file the first time `odd` is asked for: to the scan, that
// name changed when its first block was to be keyed, and is as listed again
// afterwards.
class OtherFileOnce : public platform::Folder {
public:
  using platform::Folder::Folder;
  std::string odd, other;
  platform::ReadFile open(const std::string &name) const override {
    bool first = false;
    if (name == odd)
      std::call_once(once_, [&] { first = true; });
    return platform::Folder::open(first ? other : name);
  }

private:
  mutable std::once_flag once_;
};

// A file whose first block could not be keyed is still found as the copy it
// is: its size is read as one group, not its keyed files apart from it.
TEST(Sampling, AFileThatCouldNotBeKeyedIsStillComparedWithAllOfItsSize) {
  testsupport::TempDir dir;
  const size_t size = 2 * scan::kReadSize + 300;
  std::string content(size, 'k');
  testsupport::write_file(dir / "a", content);
  testsupport::write_file(dir / "b", content);
  content[size / 2] = 'M'; // same size and end blocks, another content
  testsupport::write_file(dir / "c", content);
  testsupport::write_file(dir / "z", "unrelated");
  auto folder = std::make_shared<OtherFileOnce>(dir.path());
  folder->odd = "b";
  folder->other = "z";
  const scan::Result r = scan_through(folder);
  std::set<std::pair<std::string, std::string>> found;
  for (const scan::Copy &cp : r.copies)
    found.insert({std::string(r.files[cp.index].name.view()),
                  std::string(r.files[cp.kept].name.view())});
  const std::vector<std::string> listed = testsupport::list_names(dir.path());
  const bool a_first = std::find(listed.begin(), listed.end(), "a") <
                       std::find(listed.begin(), listed.end(), "b");
  EXPECT_EQ(found,
            (std::set<std::pair<std::string, std::string>>{
                a_first ? std::pair<std::string, std::string>{"b", "a"}
                        : std::pair<std::string, std::string>{"a", "b"}}));
}

// Of a group made only of links (to files outside the folder), the first
// listed is kept, as of a group without links; a file among links is kept
// over any of them.
TEST(FindCopies, LinksKeepTheFirstListedUnlessAFileIsAmongThem) {
  const std::string A = std::string(56, 'a');
  struct Case {
    const char *what;
    std::vector<bool> links; // all of one content, each a file of its own
    std::vector<std::pair<size_t, size_t>> expected; // (copy, kept)
  };
  const Case cases[] = {
      {"two links", {true, true}, {{1, 0}}},
      {"three links", {true, true, true}, {{1, 0}, {2, 0}}},
      {"four links", {true, true, true, true}, {{1, 0}, {2, 0}, {3, 0}}},
      {"a file after links", {true, true, false}, {{0, 2}, {1, 2}}},
      {"a file between links", {true, false, true}, {{0, 1}, {2, 1}}},
      {"a link after files", {false, false, true}, {{1, 0}, {2, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<scan::File> files(c.links.size());
    for (size_t k = 0; k < files.size(); ++k) {
      files[k].name = "n" + std::to_string(k);
      files[k].id.device = 1;
      files[k].id.file = 100 + k;
      files[k].link = c.links[k];
    }
    const std::vector<scan::Fingerprint> fps(
        files.size(), testsupport::fingerprint_from_text(A));
    std::vector<std::pair<size_t, size_t>> got;
    for (const scan::Copy &cp : scan::find_copies(files, fps))
      got.emplace_back(cp.index, cp.kept);
    EXPECT_EQ(got, c.expected);
  }
}

// A folder that appends a byte to one file right after it is opened: the
// handle then holds more than the listing saw.
class GrowsOnceOpened : public platform::Folder {
public:
  using platform::Folder::Folder;
  std::string grows; // the name that grows, once
  platform::ReadFile open(const std::string &name) const override {
    platform::ReadFile f = platform::Folder::open(name);
    if (name == grows)
      std::call_once(grown_, [&] {
        std::ofstream(path() + "/" + name, std::ios::binary | std::ios::app)
            << '!';
      });
    return f;
  }

private:
  mutable std::once_flag grown_;
};

// A file that grows once opened gets no digest however its group is read:
// in turn, in step with another group, or with helpers, digested or whole;
// so it is never a copy. The others of its group still get theirs.
TEST(Growth, AFileThatGrowsOnceOpenedGetsNoDigestInAGroup) {
  const size_t size = 3 * scan::kReadSize + 17;
  const std::string content(size, 'q');
  for (size_t grows :
       {size_t{0}, size_t{2}}) // the first, or one it is compared with
    for (unsigned helpers : {0u, 1u, 2u})
      for (bool in_step : {false, true})
        for (bool whole : {false, true}) {
          if (in_step && helpers > 0)
            continue; // groups in step have no helpers
          SCOPED_TRACE("growing " + std::to_string(grows) + ", helpers " +
                       std::to_string(helpers) + (in_step ? ", in step" : "") +
                       (whole ? ", whole" : ""));
          testsupport::TempDir dir;
          for (int i = 0; i < 4; ++i)
            testsupport::write_file(dir / ("f" + std::to_string(i)), content);
          for (int i = 0; i < 3; ++i)
            testsupport::write_file(dir / ("o" + std::to_string(i)),
                                    content + "other");
          const std::vector<scan::File> files =
              testsupport::list_regular_files(dir.path());
          std::vector<size_t> group, other;
          for (size_t k = 0; k < files.size(); ++k)
            (files[k].name.view()[0] == 'f' ? group : other).push_back(k);
          GrowsOnceOpened folder(dir.path());
          folder.grows = std::string(files[group[grows]].name.view());
          const std::string expected = testsupport::fingerprint(dir / "f0");
          std::vector<scan::Fingerprint> got;
          if (in_step)
            got = scan::fingerprints_in_step(folder, files, {other, group},
                                             nullptr, nullptr, {0, whole})[1];
          else
            got = scan::fingerprints_side_by_side(folder, files, group, nullptr,
                                                  nullptr, helpers, whole);
          ASSERT_EQ(got.size(), group.size());
          std::vector<std::string> texts;
          for (size_t i = 0; i < group.size(); ++i) {
            SCOPED_TRACE(files[group[i]].path());
            texts.push_back(i == grows ? "" : expected);
            if (!whole) {
              EXPECT_EQ(got[i], texts.back());
            }
          }
          EXPECT_EQ(testsupport::classes_differ(got, texts), "");
        }
  // And so through the whole scan, however it reads the group here.
  testsupport::TempDir dir;
  for (int i = 0; i < 4; ++i)
    testsupport::write_file(dir / ("f" + std::to_string(i)), content);
  auto folder = std::make_shared<GrowsOnceOpened>(dir.path());
  folder->grows = "f2";
  const scan::Result r = scan_through(folder);
  size_t copies = 0;
  for (const scan::Copy &cp : r.copies) {
    EXPECT_NE(r.files[cp.index].name.view(), "f2");
    EXPECT_NE(r.files[cp.kept].name.view(), "f2");
    ++copies;
  }
  EXPECT_EQ(copies, 2u) << "the other three are copies of one another";
}

// Small files read whole and digested together: each gets its own content's
// digest, whatever its length about the block edges; one that grows once
// opened, one put under its name after the listing and one gone get nothing,
// and take no other with them.
TEST(Growth, SmallFilesDigestedTogetherGetEachTheirOwnOrNothing) {
  testsupport::TempDir dir;
  std::mt19937 rng(11);
  const size_t lengths[] = {1,
                            55,
                            56,
                            63,
                            64,
                            65,
                            119,
                            120,
                            4096,
                            8193,
                            scan::kReadSize - 1,
                            scan::kReadSize};
  for (size_t i = 0; i < 2 * std::size(lengths); ++i) {
    std::string content(lengths[i % std::size(lengths)], '\0');
    for (char &c : content)
      c = static_cast<char>(rng());
    testsupport::write_file(dir / ("s" + std::to_string(i)), content);
  }
  const std::vector<scan::File> files =
      testsupport::list_regular_files(dir.path());
  std::vector<size_t> members;
  std::vector<std::string> expected;
  for (size_t k = 0; k < files.size(); ++k) {
    members.push_back(k);
    expected.push_back(testsupport::fingerprint(files[k].path()));
  }
  GrowsOnceOpened folder(dir.path());
  folder.grows = std::string(files[3].name.view());
  const std::string replaced = files[7].path(), gone = files[12].path();
  fs::remove(replaced);
  testsupport::write_file(replaced, std::string(files[7].id.size, 'r'));
  fs::remove(gone);
  const std::vector<scan::Fingerprint> got =
      scan::fingerprints_apart(folder, files, members);
  ASSERT_EQ(got.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(files[i].path() + ", " + std::to_string(files[i].id.size) +
                 " bytes");
    EXPECT_EQ(got[i], i == 3 || i == 7 || i == 12 ? "" : expected[i]);
  }
}

TEST_F(Folder, TakenInListingOrderWhateverTheReaders) {
  for (int i = 0; i < 50; ++i)
    put("f" + std::to_string(i), std::to_string(i % 7));
  put("gone", "x");
  std::vector<scan::File> files = testsupport::list_regular_files(dir_);
  fs::remove(dir_ / "gone");
  std::vector<char> wanted(files.size(), 1);
  for (unsigned readers : {1u, 3u, 16u}) {
    SCOPED_TRACE(readers);
    scan::FingerprintsAhead ahead(files, wanted, readers);
    for (size_t k = 0; k < files.size(); ++k) {
      std::string got = ahead.take(k).text();
      if (fs::path(files[k].path()).filename() == "gone")
        EXPECT_EQ(got, scan::placeholder(k));
      else
        EXPECT_EQ(got, testsupport::fingerprint(files[k].path()));
    }
  }
}

TEST_F(Folder, StoppingEarlyDoesNotWaitForTheRestAndReadsGiveTheSameDigest) {
  put("big", std::string(32 << 20, 'q'));
  for (int i = 0; i < 20; ++i)
    put("f" + std::to_string(i), "same");
  std::vector<scan::File> files = testsupport::list_regular_files(dir_);
  std::vector<char> wanted(files.size(), 1);
  {
    scan::FingerprintsAhead ahead(files, wanted, 2);
    ahead.take(0);
  } // leaving without taking the rest must join cleanly
  concurrency::ReadsAtOnce queue;
  std::atomic<bool> cancel{false};
  EXPECT_EQ(testsupport::fingerprint((dir_ / "big").string(), &queue, &cancel),
            testsupport::fingerprint((dir_ / "big").string()));
  cancel = true;
  EXPECT_THROW(
      testsupport::fingerprint((dir_ / "big").string(), &queue, &cancel),
      scan::Cancelled);
}

// A partly cached block comes back in pieces: the cache probe is made to
// answer a few bytes at a time, then the plain read gives the rest.
TEST_F(Folder, FirstBlockIsReadWholeWhateverThePiecesItComesIn) {
  const std::string path = (dir_ / "pieces").string();
  const std::string content = "abcdefghijklmnopqrstuvwxyz";
  { std::ofstream(path, std::ios::binary) << content; }
  platform::set_cache_probe(platform::CacheProbe::short_reads);
  platform::ReadFile f(platform::Folder(), path);
  char buf[64];
  concurrency::ReadsAtOnce queue;
  const size_t got = scan::read_full(f, buf, content.size(), &queue);
  platform::set_cache_probe(platform::CacheProbe::system);
  ASSERT_EQ(got, content.size());
  EXPECT_EQ(std::string(buf, got), content);
}

} // namespace

namespace {

TEST_F(Folder, AWaitForALongFileEndsWhenTheWindowSaysSo) {
  put("big-1", std::string(64 << 20, 'w'));
  std::vector<scan::File> files = testsupport::list_regular_files(dir_);
  std::vector<char> wanted(files.size(), 1);
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    scan::FingerprintsAhead ahead(files, wanted, 1);
    EXPECT_THROW(ahead.take(0, [&] { return ++calls < 2; }), scan::Cancelled);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
