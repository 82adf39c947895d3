// The scan's interface: the whole scan of a folder, and what it reports.
#pragma once

#include "scan/copies.h"
#include "scan/failure.h"
#include "scan/file.h"
#include "scan/fingerprint.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace scan {

// Hooks through which the scan drives the progress display.
class Observer {
public:
  virtual ~Observer() = default;
  virtual void files_listed(size_t /*count*/) {}
  virtual void file_started(const File & /*file*/) {}
  virtual void file_finished(size_t /*position*/, size_t /*count*/) {}
  virtual void list_written() {}
  // Services the window every 15 ms or so (kServiceEvery) while the scan
  // waits for work of its own threads; returns whether the scan goes on, so
  // that false ends it as soon as it can stop.
  virtual bool service() { return true; }
  // A line the scan has to say on its way (a file a dead removal left aside,
  // put back), without the program's name, in valid UTF-8; by default
  // standard error's "dedupe: <line>".
  virtual void warn(const std::string &line);
};

struct Result {
  // The folder the files were listed in; none means the working directory,
  // where each file's path is its name.
  std::shared_ptr<const platform::Folder> folder;
  std::vector<File> files; // listA
  // listB: a fingerprint, a placeholder, or empty for a file that cannot be
  // a copy and so was not fingerprinted at all.
  std::vector<Fingerprint> fingerprints;
  std::vector<Copy> copies; // listD
};

// Opens the folder that a scan lists and that its removal deletes in: a
// platform::Folder, or in a test one that acts between the calls.
using FolderOpener =
    std::function<std::shared_ptr<const platform::Folder>(const std::string &)>;

// Readies what the first scan of a process would otherwise set up on the
// spot, at a user's first press: the digest's library loads its algorithms
// and configuration. Throws when SHA-224 is not available.
void prepare();

// The whole scan of `folder`; the file list goes to descriptor `out_fd`.
// Throws Cancelled when `observer.service()` said to stop.
Result run(const std::string &folder, Observer &observer, int out_fd = 1,
           const FolderOpener &open = {});

} // namespace scan
