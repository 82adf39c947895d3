// The file list that a scan writes, one path a line.
#include "scan/file_list.h"

#include <mutex>
#include <string>

namespace scan {

void write_file_list(const std::vector<File> &files, int fd) {
  // A run pressed during another writes its list while the other's writer
  // thread may be halfway through: one list at a time, each whole.
  static std::mutex one_list_at_a_time;
  const std::lock_guard<std::mutex> lock(one_list_at_a_time);
  // In pieces: a million paths would otherwise be one more copy of them all.
  constexpr size_t kPiece = 1 << 20;
  std::string text;
  text.reserve(kPiece + 4096);
  for (size_t k = 0; k < files.size(); ++k) {
    if (k)
      text += '\n';
    files[k].append_path(text);
    if (text.size() >= kPiece) {
      platform::write_all(fd, text);
      text.clear();
    }
  }
  text += '\n';
  platform::write_all(fd, text);
}

} // namespace scan
