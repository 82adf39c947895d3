// The listing: the regular files directly inside the folder, in listing order.
#pragma once

#include "scan/file.h"

#include <string>
#include <vector>

namespace scan {

// Listing and file test of the folder open as `folder`, whose text is
// `text`: its regular files in listing order. What a removal that ended
// before its time left aside is put back first; what was put back where goes
// to `recovered`, a line each.
std::vector<File>
list_regular_files(const platform::Folder &folder, const std::string &text,
                   std::vector<std::string> *recovered = nullptr);

} // namespace scan
