// The read plan: which wanted files are read how, and on how many threads.
#pragma once

#include "scan/file.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace scan {

// What the plan is made for: reader threads worth running, and the
// processors this process may run on.
struct Machine {
  unsigned readers;
  unsigned processors;
};

// Work for one reader at a time: `count` of the plan's members from `first`.
// One member is a file read alone; more are a group read side by side, with
// the plan's helpers, or in step with the groups of the `in_step` units after
// it, on the reader alone (those units `follow` it, and their files belong to
// it); or, `apart`, small files each read whole and digested together. A
// group is `whole` when it holds every file of its size and keys, so that
// its bytes alone tell its contents apart; its files are `one_read` when
// they fit in one read each, and then a helper would only hand them over.
struct ReadUnit {
  std::uint32_t first;
  std::uint16_t count;
  std::uint16_t in_step = 0;
  bool follows = false;
  bool apart = false;
  bool whole = false;
  bool one_read = false;
};

struct ReadPlan {
  static constexpr std::uint32_t kNoUnit = 0xFFFFFFFFu;
  std::vector<std::uint32_t> members; // positions of files, unit by unit
  std::vector<ReadUnit> units;        // in the order of their first files
  std::vector<std::uint32_t> unit_of; // of each file; kNoUnit if not wanted
  unsigned helpers = 0; // threads of their own for each group side by side
  unsigned readers = 0; // worth starting: none idle from the start

  // Helpers for unit `u`: one per file besides the first at most.
  unsigned helpers_of(const ReadUnit &u) const {
    return u.count > 1 && u.in_step == 0 && !u.follows && !u.apart &&
                   !u.one_read
               ? std::min<unsigned>(helpers, u.count - 1u)
               : 0;
  }
};

// The plan for the files of `files` whose `wanted` flag is set, from their
// sizes and, where given, `keys` (equal for files of one size and end
// blocks; files of one size and different keys must differ, as the whole
// groups rely on): without keys every file is read alone. Reads nothing.
ReadPlan plan_reads(const std::vector<File> &files,
                    const std::vector<char> &wanted,
                    const std::vector<std::uint64_t> *keys, Machine machine);

} // namespace scan
