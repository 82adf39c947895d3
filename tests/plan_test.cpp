// The read plan from sizes, keys and the machine alone: no file is read.
#include "scan/plan.h"
#include "scan/tuning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Units as text: "3" a file read alone, "[0 2 4]" a group side by side,
// "[0 2 4]h2" the same with two helpers, "[0 1]+[2 3]" two groups in step,
// "(0 1 5)" small files digested together; "[0 1]d" a group that is not all
// the files of its size and keys, and so is digested.
std::string text_of(const scan::ReadPlan &plan) {
  // The text holds everything the table compares about units, so two plans that differ in order,
  // grouping, digest mark or helper count give different strings. An empty plan gives an empty
  // string, which is what the case with no files expects.
  std::string out;
  // The arguments are positions in plan.members, the flat list that units slice by first and
  // count. The numbers printed are the file indexes found there, so a group can read [0 2 4].
  const auto group = [&](size_t from, size_t count) {
    std::string g = "[";
    for (size_t i = from; i < from + count; ++i)
      g += (i > from ? " " : "") + std::to_string(plan.members[i]);
    return g + "]";
  };
  for (const scan::ReadUnit &u : plan.units) {
    const std::string digested = u.whole ? "" : "d";
    // Followers are handled before the space is added, so "+" ties them to the unit ahead and
    // spaces fall only between units that stand by themselves or lead a set.
    if (u.follows) {
      out += "+" + group(u.first, u.count) + digested;
      continue;
    }
    if (!out.empty())
      out += " ";
    // A lone file prints bare, with no digest mark, even if it is the leftover piece of a larger
    // group. A single file that leads a set has a nonzero in_step and keeps its brackets, so its
    // followers still have something to hang on. This test comes before the one for apart, so an
    // apart unit of one file is also bare.
    if (u.count == 1 && u.in_step == 0) {
      out += std::to_string(plan.members[u.first]);
      continue;
    }
    if (u.apart) {
      const std::string g = group(u.first, u.count);
      out += "(" + g.substr(1, g.size() - 2) + ")";
      continue;
    }
    out += group(u.first, u.count) + digested;
    // Zero helpers print nothing, so a bracketed group expected without "h" also asserts that it
    // gets none.
    if (const unsigned h = plan.helpers_of(u); h > 0)
      out += "h" + std::to_string(h);
  }
  return out;
}

TEST(ReadPlan, Table) {
  constexpr std::uint64_t small = 100;               // read alone
  // One byte past a single read. The other side of that edge is held by the case built from files
  // of exactly kReadSize.
  constexpr std::uint64_t big = scan::kReadSize + 1; // side by side
  constexpr std::uint64_t mib = scan::kPairedFrom;   // and paired
  struct File {
    std::uint64_t size;
    // Files listed with a size alone all share key 0, so {small}, {small} counts as two files of
    // one size and key.
    std::uint64_t key = 0;
    bool wanted = true;
  };
  struct Case {
    const char *what;
    std::vector<File> files;
    // The first number caps the readers and the second is the processors. With {3, 8} and two
    // units, one reader is left over and the group gets h1; with {8, 2} the two units use up both
    // processors and it gets no helper.
    scan::Machine machine;
    std::string units;
    // Counts the units separated by spaces in the text, up to the machine's first number. A set in
    // step counts once and helpers are not included, so "[0 1 2]h2 3" expects 2.
    unsigned readers;
    bool no_keys = false;
  };
  // Groups of `sizes` files each, of one size and a key per group: past
  // kWholeAtMost files, read in pieces that are digested.
  const auto pieces = [](std::vector<size_t> sizes,
                         std::uint64_t size = scan::kPairedFrom) {
    // Files of a group are adjacent and keys start at 1: {18, 18} gives files 0 to 17 key 1 and
    // files 18 to 35 key 2. With pieces of eight, 18 splits into 8, 8 and 2, while 17 leaves a
    // last piece of one file.
    std::vector<File> v;
    for (size_t g = 0; g < sizes.size(); ++g)
      v.insert(v.end(), sizes[g], File{size, g + 1});
    return v;
  };
  // "[from ... to]d", or with another mark.
  const auto span = [](size_t from, size_t to, const char *mark = "d") {
    // Both ends are included: span(0, 3) gives "[0 1 2 3]d", and an empty mark gives a whole
    // group.
    std::string g = "[";
    for (size_t i = from; i <= to; ++i)
      g += (i > from ? " " : "") + std::to_string(i);
    return g + "]" + mark;
  };
  // `n` small files of one size, each its own key: none shares a content.
  const auto distinct = [](size_t n) {
    std::vector<File> v;
    for (size_t i = 0; i < n; ++i)
      v.push_back({small, i + 1});
    return v;
  };
  const std::vector<File> eight_mib_pairs = {{mib, 1}, {mib, 1}, {mib, 2},
                                             {mib, 2}, {mib, 3}, {mib, 3},
                                             {mib, 4}, {mib, 4}};
  // Many expected texts spell out file numbers that follow from the tuning constants, such as 7
  // and 15 as the ends of pieces of eight, so changing a constant means rewriting those texts.
  // Sharing out can be checked by hand: eight small files on one processor make two units of four,
  // and eight pieces on one processor make two sets of four.
  const Case cases[] = {
      {"nothing", {}, {8, 8}, "", 0},
      {"small files of one size and key: a whole group each, no helper",
       {{small}, {small}, {small + 1}, {small + 1}},
       {8, 8},
       "[0 1] [2 3]",
       2},
      {"small files alone, in listing order",
       {{small, 1}, {small, 2}, {small + 1, 3}, {small + 1, 4}},
       {8, 2},
       "0 1 2 3",
       4},
      {"small files together, as many as leave each processor two units",
       distinct(8),
       {8, 1},
       "(0 1 2 3) (4 5 6 7)",
       2},
      {"at most kApartAtMost small files together",
       std::vector<File>(2 * scan::kApartAtMost + 3, File{small}),
       {8, 1},
       "(0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15) "
       "(16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31) (32 33 34)",
       3},
      {"empty files and files past one read stay alone, in their place",
       {{small, 11}, {0}, {small, 12}, {big, 1}, {small, 13}, {small, 14}},
       {8, 1},
       "(0 2) 1 3 (4 5)",
       4},
      {"small files together around a group",
       {{small, 11}, {big, 1}, {small, 12}, {big, 1}, {small, 13}, {small, 14}},
       {8, 1},
       "(0 2) [1 3] (4 5)",
       3},
      {"files not wanted get no unit",
       {{small, 1}, {small, 1, false}, {small, 2}},
       {8, 2},
       "0 2",
       2},
      {"readers no more than the units", distinct(2), {8, 8}, "0 1", 2},
      {"one reader", distinct(3), {1, 8}, "0 1 2", 1},
      {"files of one read: a whole group up to kWholeAtMost",
       std::vector<File>(scan::kWholeAtMost, File{scan::kReadSize, 1}),
       {8, 1},
       span(0, scan::kWholeAtMost - 1, ""),
       1},
      {"more of them each alone, digested together",
       std::vector<File>(scan::kWholeAtMost + 1, File{small}),
       {8, 1},
       "(0 1 2 3 4 5 6 7) (8 9 10 11 12 13 14 15) 16",
       3},
      {"without keys big files are read alone",
       {{big, 1}, {big, 1}},
       {8, 1},
       "0 1",
       2,
       true},
      {"a group at its first file, the others in it",
       {{big, 1}, {small, 2}, {big, 1}, {small, 3}, {big, 1}},
       {8, 1},
       "[0 2 4] 1 3",
       3},
      {"one size, two keys: two groups",
       {{big, 1}, {big, 2}, {big, 1}, {big, 2}},
       {8, 1},
       "[0 2] [1 3]",
       2},
      {"a size of its own: a group of one, read alone",
       {{big, 1}, {big + 1, 1}},
       {8, 1},
       "0 1",
       2},
      {"a group of kWholeAtMost read whole",
       std::vector<File>(scan::kWholeAtMost, File{big, 7}),
       {8, 1},
       span(0, scan::kWholeAtMost - 1, ""),
       1},
      {"a bigger group in pieces of kSideBySideAtMost, the last of one alone",
       std::vector<File>(2 * scan::kSideBySideAtMost + 1, File{big, 7}),
       {8, 1},
       span(0, 7) + " " + span(8, 15) + " 16",
       3},
      {"each piece of a group digested, not only the first",
       std::vector<File>(2 * scan::kSideBySideAtMost + 2, File{big, 7}),
       {8, 1},
       span(0, 7) + " " + span(8, 15) + " [16 17]d",
       3},
      {"idle readers help the groups, at most one per other file",
       {{big, 1}, {big, 1}, {big, 1}, {small}},
       {8, 8},
       "[0 1 2]h2 3",
       2},
      {"helpers shared by the groups",
       {{big, 1},
        {big, 1},
        {big, 1},
        {big, 1},
        {big, 2},
        {big, 2},
        {big, 2},
        {big, 2}},
       {8, 8},
       "[0 1 2 3]h3 [4 5 6 7]h3",
       2},
      {"helpers only from processors the units leave",
       {{big, 1}, {big, 1}, {big, 1}, {small}},
       {8, 2},
       "[0 1 2] 3",
       2},
      {"helpers only from the readers the units leave",
       {{big, 1}, {big, 1}, {big, 1}, {small}},
       {3, 8},
       "[0 1 2]h1 3",
       2},
      {"whole groups are not read in step: they have no digest to share",
       eight_mib_pairs,
       {8, 2},
       "[0 1] [2 3] [4 5] [6 7]",
       4},
      {"pieces of 1 MiB, two sets per processor: read in step",
       pieces({18, 18}),
       {8, 2},
       span(0, 7) + "+" + span(8, 15) + " [16 17]d+" + span(18, 25) + " " +
           span(26, 33) + "+[34 35]d",
       3},
      {"fewer than two sets per processor: not in step",
       pieces({18, 18}),
       {8, 4},
       span(0, 7) + " " + span(8, 15) + " [16 17]d " + span(18, 25) + " " +
           span(26, 33) + " [34 35]d",
       6},
      {"one processor, one reader: a single set, a piece of one file alone",
       pieces({17}),
       {1, 8},
       span(0, 7) + "+" + span(8, 15) + " 16",
       1},
      {"as many pieces a set as leave each processor two sets",
       pieces({18, 18, 17}),
       {8, 1},
       span(0, 7) + "+" + span(8, 15) + "+[16 17]d+" + span(18, 25) + " " +
           span(26, 33) + "+[34 35]d+" + span(36, 43) + "+" + span(44, 51) +
           " 52",
       3},
      {"below kPairedFrom pieces are not read in step",
       pieces({18}, mib - 1),
       {8, 1},
       span(0, 7) + " " + span(8, 15) + " [16 17]d",
       3},
      {"a group of one is read alone",
       {{mib, 1}, {mib + 1, 1}, {mib, 2}, {mib, 2}},
       {8, 1},
       "0 1 [2 3]",
       3},
      {"a set at its first group's first file",
       [&] {
         // The two groups alternate: key 1 takes the odd files 1 to 35 and key 2 the even files 2
         // to 36, with a small file at each end. Each group of 18 makes three pieces, and six
         // pieces on one processor make two sets of three. The sets sort by files 1 and 2, so both
         // come before file 37.
         std::vector<File> v{{small, 100}};
         for (int i = 0; i < 18; ++i)
           v.insert(v.end(), {{mib, 1}, {mib, 2}});
         v.push_back({small, 101});
         return v;
       }(),
       {8, 1},
       "0 [1 3 5 7 9 11 13 15]d+[17 19 21 23 25 27 29 31]d+[33 35]d "
       "[2 4 6 8 10 12 14 16]d+[18 20 22 24 26 28 30 32]d+[34 36]d 37",
       4},
  };
  for (const Case &c : cases) {
    // The trace lasts for one turn of the loop, so a failure names the case it belongs to.
    SCOPED_TRACE(c.what);
    std::vector<scan::File> files(c.files.size());
    std::vector<char> wanted;
    std::vector<std::uint64_t> keys;
    for (size_t k = 0; k < files.size(); ++k) {
      files[k].name = "f" + std::to_string(k);
      // Only the size is set from the table; the key travels in its own vector, in step with files
      // by index.
      files[k].id.size = c.files[k].size;
      wanted.push_back(c.files[k].wanted);
      keys.push_back(c.files[k].key);
    }
    // A null key list stands for keys not being known, which differs from a list of equal keys:
    // two big files with key 1 are then expected as "0 1", not as a group.
    const scan::ReadPlan plan =
        scan::plan_reads(files, wanted, c.no_keys ? nullptr : &keys, c.machine);
    EXPECT_EQ(text_of(plan), c.units);
    EXPECT_EQ(plan.readers, c.readers);
    // Every wanted file in the unit that reads it (the first of its set),
    // and no other.
    ASSERT_EQ(plan.unit_of.size(), files.size());
    // Index of the latest unit that does not follow another. It must be updated in unit order,
    // since followers come right after their lead.
    size_t lead = 0;
    for (size_t u = 0; u < plan.units.size(); ++u) {
      const scan::ReadUnit &unit = plan.units[u];
      if (!unit.follows)
        lead = u;
      else
        EXPECT_LE(u - lead, plan.units[lead].in_step) << "unit " << u;
      // unit_of is indexed by file, not by position in members, and a follower's files must point
      // at the lead rather than at the follower itself.
      for (size_t i = unit.first; i < unit.first + unit.count; ++i)
        EXPECT_EQ(plan.unit_of[plan.members[i]], lead);
    }
    // The loop above sees only files that some unit lists. This one goes over all files, so a
    // wanted file left out, or an unwanted one given a unit, shows up too.
    for (size_t k = 0; k < files.size(); ++k)
      EXPECT_EQ(plan.unit_of[k] != scan::ReadPlan::kNoUnit, bool(wanted[k]))
          << k;
  }
}

} // namespace
