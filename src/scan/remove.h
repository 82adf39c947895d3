// The removal's deletion pass: a copy goes only while it equals its kept file.
#pragma once

#include "scan/scan.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scan {

// The block size of the removal's byte comparison; larger than a
// fingerprint's reads, since it runs on the window's thread and a few big
// reads beat many small ones.
inline constexpr size_t kCompareBlock = 1 << 20;

// Whether `a` and `b`, opened as listed, hold the same `size` bytes now, and
// neither holds more.
bool same_content(platform::ReadFile &a, platform::ReadFile &b, uint64_t size);

// Deletes every copy whose content is, at that moment, byte for byte that of
// the file kept for it, both read through handles that are the files the
// listing saw in the state it saw, and the entry deleted the very file
// compared; what fails that test is kept with a line on standard error, as
// is a copy already gone. The positions in `result.copies` of the copies
// deleted go to `deleted` as they go, so that a caller knows them also when
// this throws: at the first copy that cannot be deleted, a read-only one
// included, and when the system runs out of descriptors or memory.
void delete_copies(const Result &result,
                   std::vector<size_t> *deleted = nullptr);

} // namespace scan
