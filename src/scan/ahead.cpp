// Fingerprints computed ahead by a few reader threads, taken in listing order.
#include "scan/ahead.h"

#include "scan/fingerprinting.h"
#include "scan/read.h"

#include <algorithm>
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
  // Grown by doubling, these two could take twice what they hold, and the
  // old and the new block at once while they move.
  const size_t n_wanted = static_cast<size_t>(
      std::count(wanted.begin(), wanted.begin() + files.size(), 1));
  members_.reserve(n_wanted);
  units_.reserve(n_wanted);
  for (size_t k = 0; k < files.size(); ++k) {
    if (!wanted[k])
      continue;
    const File &f = files[k];
    if (keys && f.id.size > kSideBySideAbove) {
      auto it = together.find({f.id.size, (*keys)[k]});
      if (it->second.front() != k)
        continue; // its group's unit is already made
      const std::vector<size_t> &group = it->second;
      for (size_t i = 0; i < group.size(); i += kSideBySideAtMost) {
        const size_t count = std::min(kSideBySideAtMost, group.size() - i);
        for (size_t j = i; j < i + count; ++j)
          unit_of_[group[j]] = static_cast<std::uint32_t>(units_.size());
        units_.push_back({static_cast<std::uint32_t>(members_.size()),
                          static_cast<std::uint32_t>(count)});
        members_.insert(members_.end(), group.begin() + i,
                        group.begin() + i + count);
      }
      continue;
    }
    unit_of_[k] = static_cast<std::uint32_t>(units_.size());
    units_.push_back({static_cast<std::uint32_t>(members_.size()), 1});
    members_.push_back(k);
  }
  // Readers that no unit would keep busy help read the groups side by side,
  // as long as processors are left for them: on two processors, four pairs
  // of 256 MiB read each in turn on a thread of its own beat the same pairs
  // with a helper each (0.59 s -> 0.565 s), and four equal files of 1 GiB
  // with one helper beat them with three (0.91 s -> 0.79 s): more only hand
  // pieces between threads that wait for the same processors.
  const size_t groups = static_cast<size_t>(std::count_if(
      units_.begin(), units_.end(), [](const Unit &u) { return u.count > 1; }));
  const size_t busy_at_most = std::min(readers, platform::processors());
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
  } else {
    const std::vector<size_t> members(members_.begin() + unit.first,
                                      members_.begin() + unit.first +
                                          unit.count);
    std::vector<Fingerprint> got;
    try {
      got = fingerprints_side_by_side(folder_, files_, members, queue_,
                                      &ahead_.stopping(), helpers_);
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
      got.assign(members.size(), Fingerprint());
    }
    for (size_t i = 0; i < members.size(); ++i)
      results_[members[i]] =
          got[i].empty() ? Fingerprint::failed(members[i]) : got[i];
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
