// Fingerprints computed ahead by a few reader threads, taken in listing order.
#include "scan/ahead.h"

#include "scan/fingerprinting.h"
#include "scan/read.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>

namespace scan {

FingerprintsAhead::FingerprintsAhead(const std::vector<File> &files,
                                     const std::vector<char> &wanted,
                                     unsigned readers, DiskQueue *queue,
                                     const platform::Folder *folder,
                                     const std::vector<std::uint64_t> *keys)
    : files_(files), folder_(folder ? *folder : here_), queue_(queue),
      unit_of_(files.size(), kNoUnit), results_(files.size()) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<size_t>>
      together;
  if (keys)
    for (size_t k = 0; k < files.size(); ++k)
      if (wanted[k] && files[k].id.size > kSideBySideAbove)
        together[{files[k].id.size, (*keys)[k]}].push_back(k);
  // The groups read side by side, in at most kSideBySideAtMost files each,
  // in the order of their first files.
  struct Chunk {
    const std::vector<size_t> *group;
    size_t at, count;
  };
  std::vector<Chunk> chunks;
  if (keys)
    for (size_t k = 0; k < files.size(); ++k) {
      if (!wanted[k] || files[k].id.size <= kSideBySideAbove)
        continue;
      const std::vector<size_t> &group =
          together.find({files[k].id.size, (*keys)[k]})->second;
      if (group.front() != k)
        continue;
      for (size_t i = 0; i < group.size(); i += kSideBySideAtMost)
        chunks.push_back(
            {&group, i, std::min(kSideBySideAtMost, group.size() - i)});
    }
  const size_t n_wanted = static_cast<size_t>(
      std::count(wanted.begin(), wanted.begin() + files.size(), 1));
  // Two groups read in step on one reader have their digests run side by
  // side, in little more than the time of one: four pairs of 256 MiB on two
  // processors, 550 -> 402 ms. Only where every processor still gets two
  // groups, so that no processor is left idle while another reads a pair,
  // and only for files from 1 MiB: below it the digest is too short to gain
  // anything measurable, and the smaller group would only wait for the other.
  const size_t busy_at_most = std::min(readers, platform::processors());
  constexpr size_t kNone = static_cast<size_t>(-1);
  constexpr std::uint64_t kPairedFrom = 1 << 20;
  std::vector<size_t> partner_of(chunks.size(), kNone);
  std::vector<size_t> pairable;
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].count > 1 &&
        files[chunks[i].group->front()].id.size >= kPairedFrom)
      pairable.push_back(i);
  if (pairable.size() / 2 >= std::max<size_t>(busy_at_most, 1))
    for (size_t i = 0; i + 1 < pairable.size(); i += 2) {
      partner_of[pairable[i]] = pairable[i + 1];
      partner_of[pairable[i + 1]] = pairable[i];
    }
  // Grown by doubling, these two could take twice what they hold, and the
  // old and the new block at once while they move.
  members_.reserve(n_wanted);
  units_.reserve(n_wanted);
  const auto add_members = [&](const Chunk &c, std::uint32_t unit) {
    for (size_t j = c.at; j < c.at + c.count; ++j) {
      unit_of_[(*c.group)[j]] = unit;
      members_.push_back(static_cast<std::uint32_t>((*c.group)[j]));
    }
  };
  size_t next_chunk = 0; // met in the order of their groups' first files
  for (size_t k = 0; k < files.size(); ++k) {
    if (!wanted[k])
      continue;
    const File &f = files[k];
    if (keys && f.id.size > kSideBySideAbove) {
      for (;
           next_chunk < chunks.size() && chunks[next_chunk].group->front() == k;
           ++next_chunk) {
        const size_t partner = partner_of[next_chunk];
        if (partner != kNone && partner < next_chunk)
          continue; // made with its partner
        const Chunk &c = chunks[next_chunk];
        const auto unit = static_cast<std::uint32_t>(units_.size());
        Unit u{static_cast<std::uint32_t>(members_.size()),
               static_cast<std::uint16_t>(c.count), 0};
        add_members(c, unit);
        if (partner != kNone) {
          u.then = static_cast<std::uint16_t>(chunks[partner].count);
          add_members(chunks[partner], unit);
        }
        units_.push_back(u);
      }
      continue;
    }
    unit_of_[k] = static_cast<std::uint32_t>(units_.size());
    units_.push_back({static_cast<std::uint32_t>(members_.size()), 1, 0});
    members_.push_back(static_cast<std::uint32_t>(k));
  }
  // Readers that no unit would keep busy help read the groups side by side,
  // as long as processors are left for them: on two processors, four pairs
  // of 256 MiB read each in turn on a thread of its own beat the same pairs
  // with a helper each (0.59 s -> 0.565 s), and four equal files of 1 GiB
  // with one helper beat them with three (0.91 s -> 0.79 s): more only hand
  // pieces between threads that wait for the same processors.
  const size_t groups = static_cast<size_t>(std::count_if(
      units_.begin(), units_.end(), [](const Unit &u) { return u.count > 1; }));
  if (groups > 0 && busy_at_most > units_.size())
    helpers_ = static_cast<unsigned>((busy_at_most - units_.size()) / groups);
  if (readers > units_.size())
    readers = static_cast<unsigned>(units_.size());
  ahead_.start(units_.size(), readers, [this](size_t u) { read_unit(u); });
}

FingerprintsAhead::~FingerprintsAhead() = default;

std::vector<Fingerprint> FingerprintsAhead::release() {
  ahead_.stop();
  return std::move(results_);
}

Fingerprint FingerprintsAhead::fingerprint_of(size_t k) {
  // An empty file's content is known where sizes are facts: on a local disk
  // file system, and on the folder's own (a link may lead into procfs).
  // Whether it can be read still decides between its fingerprint and a
  // placeholder. Elsewhere (FUSE, a network share) a size of 0 may hide
  // bytes, and only a read that finds the end at once says it is empty.
  const File &f = files_[k];
  if (f.id.size == 0 && folder_.empty_means_empty() &&
      f.id.device == folder_.id().device) {
    static const Fingerprint empty(kEmptyFingerprint);
    return folder_.can_read(entry_name(folder_, f)) ? empty
                                                    : Fingerprint::failed(k);
  }
  try {
    return fingerprint(folder_, files_[k], queue_, &ahead_.stopping());
  } catch (const std::exception &e) {
    if (out_of_resources(e))
      throw;
    return Fingerprint::failed(k);
  }
}

void FingerprintsAhead::read_unit(size_t u) {
  const Unit unit = units_[u];
  if (unit.count == 1) {
    const size_t k = members_[unit.first];
    results_[k] = fingerprint_of(k);
    return;
  }
  const auto from = members_.begin() + unit.first;
  const std::vector<size_t> members(from, from + unit.count);
  const std::vector<size_t> then(from + unit.count,
                                 from + unit.count + unit.then);
  std::array<std::vector<Fingerprint>, 2> got;
  try {
    if (then.empty())
      got[0] = fingerprints_side_by_side(folder_, files_, members, queue_,
                                         &ahead_.stopping(), helpers_);
    else
      got = fingerprints_of_two_groups(folder_, files_, members, then, queue_,
                                       &ahead_.stopping());
  } catch (const std::exception &e) {
    if (out_of_resources(e))
      throw;
    got[0].assign(members.size(), Fingerprint());
    got[1].assign(then.size(), Fingerprint());
  }
  for (size_t g = 0; g < 2; ++g) {
    const std::vector<size_t> &of = g == 0 ? members : then;
    for (size_t i = 0; i < of.size(); ++i)
      results_[of[i]] =
          got[g][i].empty() ? Fingerprint::failed(of[i]) : got[g][i];
  }
}

Fingerprint FingerprintsAhead::take(size_t k,
                                    const std::function<bool()> &service) {
  // Out of descriptors or memory, a reader stops the scan, rather than take
  // the files that no reader can open now for unreadable ones.
  if (unit_of_[k] != kNoUnit)
    ahead_.take(unit_of_[k], service);
  return results_[k];
}

} // namespace scan
