// The listing: the regular files directly inside the folder, in listing order.
#pragma once

#include "scan/file.h"

#include <string>
#include <vector>

namespace scan {

// Listing and file test of the folder open as `folder`, whose text is
// `text`: its regular files in listing order.
std::vector<File> list_regular_files(const platform::Folder &folder,
                                     const std::string &text);

} // namespace scan
