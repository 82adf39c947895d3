// The read plan carried out: its units read ahead by a few reader threads,
// the fingerprints taken in listing order.
#include "scan/fingerprints_ahead.h"

#include "scan/fingerprint_files.h"
#include "scan/read.h"
#include "scan/tuning.h"

#include <array>
#include <utility>

namespace scan {

FingerprintsAhead::FingerprintsAhead(const std::vector<File> &files,
                                     ReadPlan plan,
                                     concurrency::ReadsAtOnce *limit,
                                     const platform::Folder *folder)
    : files_(files), folder_(folder ? *folder : here_), limit_(limit),
      plan_(std::move(plan)), results_(files.size()) {
  ahead_.start(plan_.units.size(), plan_.readers, kTakeTogether,
               [this](size_t u) { read_unit(u); });
}

FingerprintsAhead::FingerprintsAhead(const std::vector<File> &files,
                                     const std::vector<char> &wanted,
                                     unsigned readers,
                                     concurrency::ReadsAtOnce *limit,
                                     const platform::Folder *folder,
                                     const std::vector<std::uint64_t> *keys)
    : FingerprintsAhead(
          files,
          plan_reads(files, wanted, keys, {readers, platform::processors()}),
          limit, folder) {}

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
    static const Fingerprint empty = Fingerprint::of_empty_file();
    return folder_.can_read(entry_name(folder_, f)) ? empty
                                                    : Fingerprint::failed(k);
  }
  const Outcome<Fingerprint> fp =
      fingerprint(folder_, files_[k], limit_, &ahead_.stopping());
  return fp ? *fp : Fingerprint::failed(k);
}

void FingerprintsAhead::read_unit(size_t u) {
  const ReadUnit unit = plan_.units[u];
  if (unit.count == 1) {
    const size_t k = plan_.members[unit.first];
    results_[k] = fingerprint_of(k);
    return;
  }
  const auto from = plan_.members.begin() + unit.first;
  const std::vector<size_t> members(from, from + unit.count);
  if (unit.apart) {
    const std::vector<Fingerprint> got = fingerprints_apart(
        folder_, files_, members, limit_, &ahead_.stopping());
    for (size_t i = 0; i < members.size(); ++i)
      results_[members[i]] =
          got[i].empty() ? Fingerprint::failed(members[i]) : got[i];
    return;
  }
  const std::vector<size_t> then(from + unit.count,
                                 from + unit.count + unit.then);
  std::array<std::vector<Fingerprint>, 2> got;
  if (then.empty())
    got[0] =
        fingerprints_side_by_side(folder_, files_, members, limit_,
                                  &ahead_.stopping(), plan_.helpers_of(unit));
  else
    got = fingerprints_of_two_groups(folder_, files_, members, then, limit_,
                                     &ahead_.stopping());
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
  if (plan_.unit_of[k] != ReadPlan::kNoUnit)
    ahead_.take(plan_.unit_of[k], service);
  return results_[k];
}

} // namespace scan
