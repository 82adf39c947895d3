// The read plan: which wanted files are read how, and on how many threads.
#include "scan/plan.h"

#include "scan/position_table.h"
#include "scan/tuning.h"

#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace scan {

namespace {

// Files read alone that fit in one read go kApartAtMost at a time into one
// unit, which digests them together; as few at a time as leave each
// processor two such units, so that a handful of files still spreads over
// the processors. Empty files stay alone: on a local disk they are not read.
void bundle_small_files(const std::vector<File> &files, Machine machine,
                        ReadPlan &plan) {
  const auto bundled = [&](const ReadUnit &u) {
    if (u.count != 1 || u.in_step != 0 || u.follows)
      return false;
    const std::uint64_t size = files[plan.members[u.first]].id.size;
    return size > 0 && size <= kReadSize;
  };
  const size_t small = static_cast<size_t>(
      std::count_if(plan.units.begin(), plan.units.end(), bundled));
  const size_t each = std::min(
      kApartAtMost, small / (2 * std::max<size_t>(machine.processors, 1)));
  if (each < 2)
    return;
  ReadPlan out;
  out.unit_of.assign(files.size(), ReadPlan::kNoUnit);
  out.members.reserve(plan.members.size());
  out.units.reserve(plan.units.size());
  // The unit being filled, and where its members wait until it is whole:
  // members stay together in `members`, units in the order of their first.
  std::vector<std::uint32_t> filling;
  size_t filling_unit = ReadPlan::kNoUnit;
  const auto close = [&] {
    if (filling.empty())
      return;
    ReadUnit &u = out.units[filling_unit];
    u.first = static_cast<std::uint32_t>(out.members.size());
    u.count = static_cast<std::uint16_t>(filling.size());
    for (std::uint32_t k : filling) {
      out.unit_of[k] = static_cast<std::uint32_t>(filling_unit);
      out.members.push_back(k);
    }
    filling.clear();
  };
  size_t lead = ReadPlan::kNoUnit; // the unit followers belong to
  for (const ReadUnit &u : plan.units) {
    if (bundled(u)) {
      if (filling.empty()) {
        filling_unit = out.units.size();
        ReadUnit together{};
        together.apart = true;
        out.units.push_back(together);
      }
      filling.push_back(plan.members[u.first]);
      if (filling.size() == each)
        close();
      continue;
    }
    if (!u.follows)
      lead = out.units.size();
    ReadUnit copy = u;
    copy.first = static_cast<std::uint32_t>(out.members.size());
    for (std::uint32_t i = u.first; i < u.first + u.count; ++i) {
      out.unit_of[plan.members[i]] = static_cast<std::uint32_t>(lead);
      out.members.push_back(plan.members[i]);
    }
    out.units.push_back(copy);
  }
  close();
  plan.members = std::move(out.members);
  plan.units = std::move(out.units);
  plan.unit_of = std::move(out.unit_of);
}

} // namespace

ReadPlan plan_reads(const std::vector<File> &files,
                    const std::vector<char> &wanted,
                    const std::vector<std::uint64_t> *keys, Machine machine) {
  ReadPlan plan;
  plan.unit_of.assign(files.size(), ReadPlan::kNoUnit);
  // Files that fit in one read go side by side only as a whole group, which
  // their bytes alone tell apart: a digest of each would cost more than the
  // reading (2,639 package documents at two cores, in process, medians of
  // 21: 24.8 -> 21.9 ms). In a bigger group they are read alone and digested
  // together.
  using What = std::pair<std::uint64_t, std::uint64_t>; // size and key
  const auto what_of = [&](size_t k) -> What {
    return {files[k].id.size, (*keys)[k]};
  };
  const auto one_read = [&](size_t k) {
    return files[k].id.size > 0 && files[k].id.size <= kSideBySideAbove;
  };
  struct Hash {
    size_t operator()(const What &w) const {
      return std::hash<std::uint64_t>()(w.first * kSpread ^ w.second);
    }
  };
  std::unordered_map<What, std::uint32_t, Hash> small_groups;
  if (keys)
    for (size_t k = 0; k < files.size(); ++k)
      if (wanted[k] && one_read(k))
        ++small_groups[what_of(k)];
  // Of each wanted file, asked in more than one pass; none without keys.
  std::vector<char> side_by_side(files.size(), 0);
  if (keys)
    for (size_t k = 0; k < files.size(); ++k) {
      if (!wanted[k] || files[k].id.size == 0)
        continue;
      if (one_read(k)) {
        const std::uint32_t n = small_groups.find(what_of(k))->second;
        side_by_side[k] = n >= 2 && n <= kWholeAtMost;
      } else {
        side_by_side[k] = 1;
      }
    }
  small_groups = {};
  std::map<What, std::vector<size_t>> together;
  for (size_t k = 0; k < files.size(); ++k)
    if (side_by_side[k])
      together[what_of(k)].push_back(k);
  // The groups read side by side, whole up to kWholeAtMost files, else in
  // pieces of kSideBySideAtMost, in the order of their first files.
  struct Chunk {
    const std::vector<size_t> *group;
    size_t at, count;
    bool whole() const { return count == group->size(); }
  };
  std::vector<Chunk> chunks;
  for (size_t k = 0; k < files.size(); ++k) {
    if (!side_by_side[k])
      continue;
    const std::vector<size_t> &group = together.find(what_of(k))->second;
    if (group.front() != k)
      continue;
    const size_t each =
        group.size() <= kWholeAtMost ? kWholeAtMost : kSideBySideAtMost;
    for (size_t i = 0; i < group.size(); i += each)
      chunks.push_back({&group, i, std::min(each, group.size() - i)});
  }
  const size_t n_wanted = static_cast<size_t>(
      std::count(wanted.begin(), wanted.begin() + files.size(), 1));
  // Groups read in step on one reader have their digests run at once, in
  // little more than the time of one (kPairedFrom). Only where every
  // processor still gets two such sets, so that no processor is left idle
  // while another reads a set, and only for files from kPairedFrom: below it
  // the smaller group would only wait for the others. A whole group has no
  // digest to share, and in step would only hold more reads at once, out of
  // the processor's cache (2,000 files of 1 MiB, 5 % copies, at two cores:
  // 32.6 -> 26.4 ms in process).
  const size_t busy_at_most = std::min(machine.readers, machine.processors);
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> leader_of(chunks.size(), kNone);
  std::vector<std::vector<size_t>> followers(chunks.size());
  std::vector<size_t> pairable;
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].count > 1 && !chunks[i].whole() &&
        files[chunks[i].group->front()].id.size >= kPairedFrom)
      pairable.push_back(i);
  const size_t busy = std::max<size_t>(busy_at_most, 1);
  if (pairable.size() / 2 >= busy) {
    const size_t each =
        std::clamp<size_t>(pairable.size() / (2 * busy), 2, kInStepAtMost);
    for (size_t i = 0; i < pairable.size();) {
      const size_t lead = pairable[i];
      size_t in_set = chunks[lead].count, j = i + 1;
      for (; j < pairable.size() && j - i < each &&
             in_set + chunks[pairable[j]].count <= kInStepFiles;
           ++j) {
        in_set += chunks[pairable[j]].count;
        leader_of[pairable[j]] = lead;
        followers[lead].push_back(pairable[j]);
      }
      i = j;
    }
  }
  // Grown by doubling, these two could take twice what they hold, and the
  // old and the new block at once while they move.
  plan.members.reserve(n_wanted);
  plan.units.reserve(n_wanted);
  const auto add_members = [&](const Chunk &c, std::uint32_t unit) {
    for (size_t j = c.at; j < c.at + c.count; ++j) {
      plan.unit_of[(*c.group)[j]] = unit;
      plan.members.push_back(static_cast<std::uint32_t>((*c.group)[j]));
    }
  };
  size_t next_chunk = 0; // met in the order of their groups' first files
  for (size_t k = 0; k < files.size(); ++k) {
    if (!wanted[k])
      continue;
    if (side_by_side[k]) {
      for (;
           next_chunk < chunks.size() && chunks[next_chunk].group->front() == k;
           ++next_chunk) {
        if (leader_of[next_chunk] != kNone)
          continue; // made with its set's first group
        const auto unit = static_cast<std::uint32_t>(plan.units.size());
        const auto add_unit = [&](const Chunk &c, ReadUnit u) {
          u.first = static_cast<std::uint32_t>(plan.members.size());
          u.count = static_cast<std::uint16_t>(c.count);
          u.whole = c.whole();
          u.one_read = one_read(c.group->front());
          add_members(c, unit);
          plan.units.push_back(u);
        };
        ReadUnit lead{};
        lead.in_step = static_cast<std::uint16_t>(followers[next_chunk].size());
        add_unit(chunks[next_chunk], lead);
        for (size_t f : followers[next_chunk]) {
          ReadUnit follower{};
          follower.follows = true;
          add_unit(chunks[f], follower);
        }
      }
      continue;
    }
    plan.unit_of[k] = static_cast<std::uint32_t>(plan.units.size());
    plan.units.push_back({static_cast<std::uint32_t>(plan.members.size()), 1});
    plan.members.push_back(static_cast<std::uint32_t>(k));
  }
  bundle_small_files(files, machine, plan);
  // Readers that no unit would keep busy help read the groups side by side,
  // as long as processors are left for them: on two processors, four pairs
  // of 256 MiB read each in turn on a thread of its own beat the same pairs
  // with a helper each (0.59 s -> 0.565 s), and four equal files of 1 GiB
  // with one helper beat them with three (0.91 s -> 0.79 s): more only hand
  // pieces between threads that wait for the same processors.
  const size_t work = static_cast<size_t>(
      std::count_if(plan.units.begin(), plan.units.end(),
                    [](const ReadUnit &u) { return !u.follows; }));
  const size_t groups = static_cast<size_t>(std::count_if(
      plan.units.begin(), plan.units.end(), [](const ReadUnit &u) {
        return u.count > 1 && !u.follows && !u.apart && !u.one_read;
      }));
  if (groups > 0 && busy_at_most > work)
    plan.helpers = static_cast<unsigned>((busy_at_most - work) / groups);
  plan.readers = static_cast<unsigned>(std::min<size_t>(machine.readers, work));
  return plan;
}

} // namespace scan
