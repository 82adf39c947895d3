// The read plan carried out: its units read ahead by a few reader threads,
// the fingerprints taken in listing order.
#include "scan/fingerprints_ahead.h"

#include "scan/fingerprint_files.h"
#include "scan/read.h"
#include "scan/tuning.h"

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
  if (unit.follows)
    return; // read by the unit its set starts with
  if (unit.count == 1) {
    const size_t k = plan_.members[unit.first];
    results_[k] = fingerprint_of(k);
    return;
  }
  const auto members_of = [&](const ReadUnit &v) {
    const auto from = plan_.members.begin() + v.first;
    return std::vector<size_t>(from, from + v.count);
  };
  const auto store = [&](const std::vector<size_t> &of,
                         const std::vector<Fingerprint> &got) {
    for (size_t i = 0; i < of.size(); ++i)
      results_[of[i]] = got[i].empty() ? Fingerprint::failed(of[i]) : got[i];
  };
  const std::vector<size_t> members = members_of(unit);
  if (unit.apart) {
    store(members, fingerprints_apart(folder_, files_, members, limit_,
                                      &ahead_.stopping()));
    return;
  }
  if (unit.in_step == 0) {
    store(members, fingerprints_side_by_side(
                       folder_, files_, members, limit_, &ahead_.stopping(),
                       plan_.helpers_of(unit), unit.whole));
    return;
  }
  std::vector<std::vector<size_t>> groups{members};
  std::vector<char> whole{unit.whole};
  for (size_t v = u + 1; v <= u + unit.in_step; ++v) {
    groups.push_back(members_of(plan_.units[v]));
    whole.push_back(plan_.units[v].whole);
  }
  const std::vector<std::vector<Fingerprint>> got = fingerprints_in_step(
      folder_, files_, groups, limit_, &ahead_.stopping(), whole);
  for (size_t g = 0; g < groups.size(); ++g)
    store(groups[g], got[g]);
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
