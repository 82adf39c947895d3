// How many reads may wait at once on the disk of the folder's files.
#pragma once

#include "concurrency/reads_at_once.h"
#include "scan/file.h"

#include <string>
#include <vector>

namespace scan {

// The limit on reads at once for the files of a disk that may seek, under
// the name the scan's readers know it by.
class DiskQueue : public concurrency::ReadsAtOnce {
public:
  using ReadsAtOnce::ReadsAtOnce;
};

// The disk queue for reading `files` of `folder`: `disk` when they lie on a
// rotational disk, none otherwise.
DiskQueue *disk_queue_for(const std::string &folder,
                          const std::vector<File> &files, DiskQueue &disk);

} // namespace scan
