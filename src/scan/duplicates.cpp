// Duplicate search and the scan that leads to it.
#include "scan/scan.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

namespace scan {

std::vector<Copy> find_copies(const std::vector<File> &files,
                              const std::vector<std::string> &fingerprints) {
  std::vector<Copy> copies;
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(fingerprints.size());
  for (size_t k = 0; k < fingerprints.size(); ++k) {
    auto [it, inserted] = first.emplace(fingerprints[k], k);
    if (inserted)
      continue;
    // Placeholders are unique by position, so they never reach this point.
    if (!files[k].id.same_file(files[it->second].id))
      copies.push_back({k, it->second});
  }
  return copies;
}

void write_file_list(const std::vector<File> &files, int fd) {
  std::string text;
  for (size_t k = 0; k < files.size(); ++k) {
    if (k)
      text += '\n';
    text += files[k].path;
  }
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(),
                              "cannot write the file list to standard output");
    }
    done += static_cast<size_t>(n);
  }
}

Result run(const std::string &folder, Observer &observer, int out_fd) {
  Result r;
  r.files = list_regular_files(folder);
  const size_t n = r.files.size();
  observer.files_listed(n);
  r.fingerprints.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    observer.file_started(r.files[k]);
    try {
      r.fingerprints.push_back(fingerprint(r.files[k].path));
    } catch (const std::exception &) {
      r.fingerprints.push_back(placeholder(k));
    }
    observer.file_finished(k, n);
  }
  write_file_list(r.files, out_fd);
  observer.list_written();
  r.copies = find_copies(r.files, r.fingerprints);
  return r;
}

} // namespace scan
