// A folder on a small FUSE file system whose files behave as some network
// and FUSE files do: sizes that lie, reads that never return.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class OddFolder {
public:
  // Mounts a folder holding `files`, each "NAME=KIND" (see odd_fs.py).
  explicit OddFolder(const std::vector<std::string> &files);
  OddFolder(const OddFolder &) = delete;
  OddFolder &operator=(const OddFolder &) = delete;
  // Unmounts it, whatever a reader is stuck in.
  ~OddFolder();

  const std::string &path() const { return path_; }
  // Why it could not be mounted; empty when it was.
  const std::string &problem() const { return problem_; }

private:
  std::string path_, problem_;
  pid_t server_ = -1;
};

} // namespace testsupport
