// A flat table of file positions found by a hash: a million files need a
// few megabytes here, not a node per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scan {

// The 64-bit golden ratio: a product with it spreads close integers (file
// numbers, lengths) over all the bits.
inline constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15u;

// Open addressing with linear probes over 32-bit positions, as everywhere a
// file's position is kept (or over numbers given to what files share), in at
// least twice as many slots as entries.
class PositionTable {
public:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  // Room for `count` entries.
  explicit PositionTable(size_t count) {
    size_t size = 16;
    while (size < 2 * count)
      size *= 2;
    slots_.assign(size, kEmpty);
  }

  // The entries it has room for.
  size_t room() const { return slots_.size() / 2; }

  // Twice the room, each entry placed anew by `hash_of(entry)`: for a table
  // whose count of entries is not known ahead.
  template <class HashOf> void grow(const HashOf &hash_of) {
    std::vector<std::uint32_t> old(2 * slots_.size(), kEmpty);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const std::uint32_t entry : old) {
      if (entry == kEmpty)
        continue;
      size_t i = static_cast<size_t>(hash_of(entry)) & mask;
      while (slots_[i] != kEmpty)
        i = (i + 1) & mask;
      slots_[i] = entry;
    }
  }

  // The slot of the entry of `hash` that `holds(position)` recognises: the
  // position there, or kEmpty where it goes.
  template <class Holds>
  std::uint32_t &slot(std::uint64_t hash, const Holds &holds) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask)
      if (slots_[i] == kEmpty || holds(slots_[i]))
        return slots_[i];
  }

private:
  std::vector<std::uint32_t> slots_;
};

} // namespace scan
