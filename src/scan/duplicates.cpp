// Duplicate search and the scan that leads to it.
#include "scan/scan.h"

#include "platform/platform.h"
#include "scan/ahead.h"

#include <cerrno>
#include <map>
#include <optional>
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
    if (fingerprints[k].empty())
      continue;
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

std::vector<char> worth_fingerprinting(const std::vector<File> &files,
                                       unsigned threads, DiskTurn *turn) {
  const size_t n = files.size();
  std::unordered_map<off_t, size_t> same_size;
  for (const File &f : files)
    ++same_size[f.id.size];
  std::vector<char> wanted(n, 0);
  std::vector<size_t> beyond_one_block;
  for (size_t k = 0; k < n; ++k) {
    if (same_size[files[k].id.size] < 2)
      continue;
    wanted[k] = 1;
    if (static_cast<size_t>(files[k].id.size) > kBlockSize)
      beyond_one_block.push_back(k);
  }
  // Same size and more than one block: the first block often tells them
  // apart without reading the rest.
  std::vector<std::optional<size_t>> keys(beyond_one_block.size());
  parallel_for(keys.size(), threads, [&](size_t i) {
    keys[i] = first_block_key(files[beyond_one_block[i]].path, turn);
  });
  std::map<std::pair<off_t, size_t>, size_t> same_start;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i])
      ++same_start[{files[beyond_one_block[i]].id.size, *keys[i]}];
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] &&
        same_start[{files[beyond_one_block[i]].id.size, *keys[i]}] < 2)
      wanted[beyond_one_block[i]] = 0;
  return wanted;
}

Result run(const std::string &folder, Observer &observer, int out_fd) {
  Result r;
  r.files = list_regular_files(folder);
  const size_t n = r.files.size();
  observer.files_listed(n);
  const unsigned readers = platform::reader_threads();
  DiskTurn disk;
  DiskTurn *turn = disk_turn_for(r.files, disk);
  std::vector<char> wanted = worth_fingerprinting(r.files, readers, turn);
  r.fingerprints.resize(n);
  {
    FingerprintsAhead ahead(r.files, wanted, readers, turn);
    for (size_t k = 0; k < n; ++k) {
      observer.file_started(r.files[k]);
      if (wanted[k])
        r.fingerprints[k] = ahead.take(k);
      observer.file_finished(k, n);
    }
  }
  write_file_list(r.files, out_fd);
  observer.list_written();
  r.copies = find_copies(r.files, r.fingerprints);
  return r;
}

} // namespace scan
