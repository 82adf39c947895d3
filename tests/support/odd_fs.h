// A folder on a small FUSE file system whose files behave as some network
// and FUSE files do: sizes that lie, reads that never return; or a mirror of
// a real folder that refuses some calls.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class OddFolder {
public:
  // Mounts a folder holding `files`, each "NAME=KIND" (see odd_fs.py).
  explicit OddFolder(const std::vector<std::string> &files);
  // Mounts a read-write mirror of the folder `backing`, with faults given by
  // `knobs`: "refuse-unlink=GLOB", "no-link", "stuck-read=GLOB",
  // "stuck-from=BYTES", "attr-timeout=SECONDS" (see odd_fs.py). A change made
  // in `backing` directly stays unseen through it until the attribute timeout
  // (1 s unless given) or a statx with AT_STATX_FORCE_SYNC.
  static OddFolder mirror(const std::string &backing,
                          const std::vector<std::string> &knobs = {});
  OddFolder(const OddFolder &) = delete;
  OddFolder &operator=(const OddFolder &) = delete;
  // Unmounts it, whatever a reader is stuck in.
  ~OddFolder();
  // Unmounts it now, as the destructor does: a call stuck in it fails.
  void unmount();

  const std::string &path() const { return path_; }
  // Why it could not be mounted; empty when it was.
  const std::string &problem() const { return problem_; }

private:
  struct Args {
    std::vector<std::string> before, after;
  };
  // Runs odd_fs.py with `args.before`, the mount point, then `args.after`.
  explicit OddFolder(const Args &args);

  std::string path_, problem_;
  pid_t server_ = -1;
};

} // namespace testsupport
