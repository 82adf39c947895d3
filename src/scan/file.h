// A regular file of the folder as the listing saw it.
#pragma once

#include "platform/platform.h"
#include "scan/name.h"

#include <memory>
#include <string>

namespace scan {

using platform::FileId;

// A regular file of the folder: the folder text, shared by all its files,
// the entry's name (bytes), and what the file test saw. Its path as the user
// sees it is the folder text, "/", the name, on every system: the folder
// chooser gives "/" between names on Windows too, and Windows takes it.
struct File {
  std::shared_ptr<const std::string> folder; // none: the name is a whole path
  Name name;
  FileId id;
  bool link = false;        // the entry is a symbolic link to the file
  bool hard_linked = false; // the file has other names (hard links)

  std::string path() const {
    std::string p;
    p.reserve((folder ? folder->size() + 1 : 0) + name.size());
    append_path(p);
    return p;
  }
  // The same at the end of `out`, where a list of a million paths is built
  // without a string of its own for each.
  void append_path(std::string &out) const {
    if (folder)
      out.append(*folder).append("/");
    out.append(name.view());
  }
};

} // namespace scan
