// The file list that a scan writes, one path a line.
#pragma once

#include "scan/file.h"

#include <vector>

namespace scan {

// Writes the paths of `files`, each followed by a line feed (a lone line feed
// when there are none), to file descriptor `fd`. Throws on a failed write.
void write_file_list(const std::vector<File> &files, int fd);

} // namespace scan
