// The disk queue for a listing: only where its files lie on a rotational disk.
#include "scan/disk_queue.h"

namespace scan {

DiskQueue *disk_queue_for(const std::string &folder,
                          const std::vector<File> &files, DiskQueue &disk) {
  return !files.empty() && platform::rotational_disk(folder, files[0].id.device)
             ? &disk
             : nullptr;
}

} // namespace scan
