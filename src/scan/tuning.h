// Every figure the scan's speed is tuned by, one line each, with what chose
// it. Times are the scan's on the 15-core EPYC of bench/README.md, page cache
// warm unless said; a change to one of these is measured as they were.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scan {

// One line each, past the column limit: the page reads as a table.
// clang-format off
// Bytes per read of a fingerprint, so that system calls cost little beside the digest (since 9e424b9; no timing kept); fingerprints never depend on it.
inline constexpr size_t kReadSize = 64 * 1024;
// First and last block that tell files of one size apart: tail2k (1 MiB files apart in their last 8 bytes) needs its last blocks only; no timing kept for 8192 itself.
inline constexpr size_t kBlockSize = 8192;
// Groups of files longer than one read always go side by side, one digest per content: equal (1,000 copies of 1 MiB) 125 digests, not 1,000; shorter files only as a whole group (kWholeAtMost).
inline constexpr size_t kSideBySideAbove = kReadSize;
// Files of a piece of a bigger group read side by side at once: a reader holds 8 × 64 KiB, pieces in step at most kInStepFiles × 64 KiB (equal: 31.1 MiB peak).
inline constexpr size_t kSideBySideAtMost = 8;
// Files of a group read side by side as one, and so told apart by their bytes with no digest, at most; bigger groups go in pieces of kSideBySideAtMost, digested: 16 × 64 KiB a reader (2,639 package documents at two cores, in process, with the few files of one read of a size not keyed: 31.5 -> 24.9 ms, 10,000 mixed files 81.0 -> 69.6 ms).
inline constexpr size_t kWholeAtMost = 16;
// Pieces of groups (never whole groups) read in step only from 1 MiB: four pairs of 256 MiB on two processors 550 -> 402 ms when pairs were digested; smaller gained nothing measurable.
inline constexpr std::uint64_t kPairedFrom = 1 << 20;
// Pieces in step on one reader, at most, and their files: sixteen contents fill the 512-bit vectors; 32 files hold 2 MiB of reads.
inline constexpr size_t kInStepAtMost = 16;
inline constexpr size_t kInStepFiles = 32;
// Pieces in which helpers hand a group's first file over, so that a handover costs little beside its digest: huge4 1.35-1.48 -> 0.79-0.91 s.
inline constexpr size_t kRingPiece = 256 * 1024;
// Pieces of that file in flight between its reader and its digest, with the same figure: no thread waits unless a whole ring ahead.
inline constexpr size_t kRingPieces = 8;
// Small files read whole and digested together, at most: sixteen fill the 512-bit vectors (one core: 3.2 GB/s against 1.75 for two on the SHA instructions), two already gain on those; each at most one read, none empty.
inline constexpr size_t kApartAtMost = 16;
// Files of a big group hashed first to tell copies from files that part in the middle: mid5k needs no digest without a partner (no figure kept for 16 itself).
inline constexpr size_t kSample = 16;
// Items the taker waits for at once: kib4_100k at 2 cores 55,000 -> 6,000 context switches, 1.33-1.46 -> 1.13-1.20 s.
inline constexpr size_t kTakeTogether = 32;

// Bytes per read of the removal's comparison: a few big reads beat many small ones (no timing kept for 1 MiB itself).
inline constexpr size_t kCompareBlock = 1 << 20;
// Deletions under way at once, at least: a deletion mostly waits on the system freeing blocks, and more than processors let those waits overlap.
inline constexpr unsigned kDeletionsAtOnce = 8;

// Also tuned, kept where it is: the reader threads (platform::reader_threads(), 8: cold folders at two processors 0.5 -> 0.3 s).
// clang-format on

} // namespace scan
