// Which files can have a copy at all, told by size and a few cheap keys.
#pragma once

#include "scan/file.h"
#include "scan/tuning.h" // kBlockSize

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace concurrency {
class ReadsAtOnce;
}

namespace scan {

// Which files can have a copy at all: those whose size another file shares
// and, past one block, whose first block another file of that size shares,
// and past two blocks whose last block too; a file of one read among at most
// kWholeAtMost of its size is kept without its blocks, as those are read
// with it at once. Only they are worth a full fingerprint; the others
// cannot be copies. Names of one file (hard links, a symbolic link to a file
// of the folder) count once: the file is read under its first name, and
// `first` gives each name the position of that one (empty where every name
// is a file of its own). `key` is equal for files of
// one size, first and last block, and for all files of a size where one's
// could not be had: files of one size and different keys differ.
struct Candidates {
  // Of each file: 1 to fingerprint it, 0 where it cannot be a copy; a byte
  // each rather than vector<bool>'s shared bits, indexed in every loop.
  std::vector<char> to_read;
  std::vector<std::uint64_t> key;
  std::vector<std::uint32_t> first;
  size_t first_of(size_t k) const { return first.empty() ? k : first[k]; }
};
Candidates choose_candidates(const platform::Folder &folder,
                             const std::vector<File> &files, unsigned threads,
                             concurrency::ReadsAtOnce *limit = nullptr);

// Cheap keys for a file's first block and, past two blocks, its last (the
// last with the first only where the first could be read), equal for files
// whose blocks are equal; none for a block not asked for or that cannot be
// read as listed.
struct EndKeys {
  std::optional<size_t> first, last;
};
enum class Ends { first, last, both };
EndKeys end_block_keys(const platform::Folder &folder, const File &file,
                       concurrency::ReadsAtOnce *limit, Ends which);

// A fast hash of a listed file's whole content, equal for files of equal
// content, read as listed and never past the listed size; none when it cannot
// be read or has changed. It only sorts files into those that may be equal:
// sameness is still decided by their bytes and SHA-224.
std::optional<size_t> content_key(const platform::Folder &folder,
                                  const File &file,
                                  concurrency::ReadsAtOnce *limit);

} // namespace scan
