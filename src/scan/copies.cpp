// The copy search: which files have an earlier file of equal fingerprint.
#include "scan/copies.h"

#include "scan/position_table.h"

#include <cstdint>
#include <cstring>

namespace scan {

namespace {

// The first file of each fingerprint.
class KeptTable {
public:
  explicit KeptTable(const std::vector<Fingerprint> &fingerprints)
      : fps_(fingerprints), table_(fingerprints.size()) {}
  // The slot of digest `fp`: either the kept file's position or kEmpty.
  std::uint32_t &slot(const Fingerprint &fp) {
    // A digest's bytes are as good a hash as any, and so is a position.
    std::uint64_t h;
    std::memcpy(&h, fp.bytes(), sizeof h);
    return table_.slot(h, [&](std::uint32_t p) { return fps_[p] == fp; });
  }
  static constexpr std::uint32_t kEmpty = PositionTable::kEmpty;

private:
  const std::vector<Fingerprint> &fps_;
  PositionTable table_;
};

// Which member of a group is kept before which: a real file named by the
// user, then a file a removal left under a private name (one that ended
// before it could put the file back), then a link. A link kept would leave
// the content only where the link leads, maybe outside the folder; a private
// name kept would leave it only under a name the user never sees.
int rank(const File &f) {
  if (f.link)
    return 2;
  return platform::private_kind(f.name.view()) ? 1 : 0;
}

} // namespace

std::vector<Copy> find_copies(const std::vector<File> &files,
                              const std::vector<Fingerprint> &fingerprints) {
  // The file kept for each fingerprint: the first in listing order of the
  // best rank. Placeholders are unique by position, so they never share a
  // group.
  KeptTable kept(fingerprints);
  std::vector<Copy> copies;
  bool kept_changed = false;
  for (size_t k = 0; k < fingerprints.size(); ++k) {
    if (!fingerprints[k].names_content())
      continue;
    std::uint32_t &first = kept.slot(fingerprints[k]);
    if (first == KeptTable::kEmpty) {
      first = static_cast<std::uint32_t>(k);
    } else if (rank(files[k]) < rank(files[first])) {
      first = static_cast<std::uint32_t>(k);
      kept_changed = true;
    } else {
      copies.push_back({k, first});
    }
  }
  // Mostly this was all; otherwise the groups whose kept file moved
  // are worked out again from the final choice.
  if (kept_changed) {
    copies.clear();
    for (size_t k = 0; k < fingerprints.size(); ++k)
      if (fingerprints[k].names_content()) {
        const size_t first = kept.slot(fingerprints[k]);
        if (k != first)
          copies.push_back({k, first});
      }
  }
  std::erase_if(copies, [&](const Copy &c) {
    return files[c.index].id.same_file(files[c.kept].id);
  });
  return copies;
}

} // namespace scan
