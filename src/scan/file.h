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
  bool link = false;    // the entry is a symbolic link to the file
  bool several = false; // the file has other names (hard links)

  std::string path() const {
    if (!folder)
      return name.str();
    std::string p;
    p.reserve(folder->size() + 1 + name.size());
    return p.append(*folder).append("/").append(name.view());
  }
};

} // namespace scan
