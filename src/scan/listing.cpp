// The listing: the regular files directly inside the folder, in listing order.
#include "scan/listing.h"

#include "scan/threads.h"

namespace scan {

std::vector<File> list_regular_files(const platform::Folder &folder,
                                     const std::string &text) {
  std::vector<std::string> names = folder.names();
  std::vector<File> files(names.size());
  std::vector<char> regular(names.size());
  const auto shared_text = std::make_shared<const std::string>(text);
  // Examining an entry is one system call that mostly waits on the kernel;
  // over 100,000 entries several threads cut that wait to a fraction.
  parallel_for(names.size(), platform::reader_threads(), [&](size_t k) {
    const platform::Entry e = folder.examine(names[k]);
    regular[k] = e.regular;
    if (e.regular) {
      File &f = files[k];
      f.folder = shared_text;
      f.name = std::move(names[k]);
      f.id = e.id;
      f.link = e.link;
      f.several = e.names > 1;
    }
  });
  names = {}; // a million names add up
  // Kept in place, in listing order: no second list of every file.
  size_t kept = 0;
  for (size_t k = 0; k < files.size(); ++k)
    if (regular[k]) {
      if (kept != k)
        files[kept] = std::move(files[k]);
      ++kept;
    }
  files.resize(kept);
  return files;
}

std::vector<File> list_regular_files(const std::string &folder) {
  return list_regular_files(platform::Folder(folder), folder);
}

} // namespace scan
