// The deletion pass of the removal command.
#include "scan/scan.h"

#include "report/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace scan {

namespace {

void warn(const std::string &line) {
  std::string text = "dedupe: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

} // namespace

void delete_copies(const Result &result) {
  // Links among the copies go first: deleting the file a link points to would
  // leave the link dangling, no longer the file that was fingerprinted, and so
  // kept although it is listed as a copy.
  std::vector<Copy> order(result.copies);
  std::stable_partition(order.begin(), order.end(), [&](const Copy &c) {
    struct stat st;
    return lstat(result.files[c.index].path.c_str(), &st) == 0 &&
           S_ISLNK(st.st_mode);
  });
  for (const Copy &c : order) {
    const File &copy = result.files[c.index];
    const File &kept = result.files[c.kept];
    struct stat st;
    if (lstat(copy.path.c_str(), &st) != 0)
      continue; // gone since the scan, maybe deleted by a nested run
    FileId now;
    if (!file_state(copy.path, now) || !now.unchanged(copy.id)) {
      warn("kept '" + report::sanitize_utf8(copy.path) +
           "': it changed after its fingerprint was taken");
      continue;
    }
    FileId kept_now;
    if (!file_state(kept.path, kept_now) || !kept_now.unchanged(kept.id)) {
      warn("kept '" + report::sanitize_utf8(copy.path) + "': its original '" +
           report::sanitize_utf8(kept.path) + "' is gone or changed");
      continue;
    }
    if (stat(copy.path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0)
      throw std::runtime_error("cannot delete '" +
                               report::sanitize_utf8(copy.path) +
                               "': the file is read-only");
    if (unlink(copy.path.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot delete '" +
                                  report::sanitize_utf8(copy.path) + "'");
  }
}

} // namespace scan
