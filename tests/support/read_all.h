// A file's content read through the platform layer.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <string>

namespace testsupport {

// All of `name` in `folder`, in reads so small that they end mid-content.
inline std::string read_all(const platform::Folder &folder,
                            const std::string &name) {
  platform::ReadFile f(folder, name);
  std::string out;
  char buf[3];
  while (std::size_t n = f.read(buf, sizeof buf))
    out.append(buf, n);
  return out;
}

} // namespace testsupport
