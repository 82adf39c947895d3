// The copy search: which files have an earlier file of equal fingerprint.
#pragma once

#include "scan/file.h"
#include "scan/fingerprint.h"

#include <cstddef>
#include <vector>

namespace scan {

// A redundant copy: position in the file list, and the earlier file it copies.
struct Copy {
  size_t index;
  size_t kept;
};

// Every file with an earlier file of equal fingerprint, once, in listing order.
// A file that is the same file as the one kept (a link to it, a second hard
// link) is no copy: deleting it would free nothing, or orphan a link. Of a
// group the first real file with a name of the user's is kept, so that the
// content stays in the folder under a name the user sees, and not only behind
// a link to somewhere else or under a name a crashed removal left.
std::vector<Copy> find_copies(const std::vector<File> &files,
                              const std::vector<Fingerprint> &fingerprints);

} // namespace scan
