// Listing one folder level and the regular-file test.
#include "scan/scan.h"

#include "platform/platform.h"
#include "scan/ahead.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace scan {

std::vector<std::string> list_names(const std::string &folder) {
  // An empty text names no folder, though opendir("") would not say so on
  // every system.
  if (folder.empty())
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot list folder ''");
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
  if (!dir)
    throw std::system_error(errno, std::generic_category(),
                            "cannot list folder '" + folder + "'");
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent *e = readdir(dir.get());
    if (!e) {
      if (errno != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot list folder '" + folder + "'");
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    names.emplace_back(e->d_name);
  }
  return names;
}

bool file_state(const std::string &path, FileId &id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  return S_ISREG(st.st_mode);
}

bool regular_file(const std::string &path, FileId *id) {
  FileId tmp;
  bool regular = file_state(path, tmp);
  if (regular && id)
    *id = tmp;
  return regular;
}

std::vector<File> list_regular_files(const std::string &folder) {
  std::vector<std::string> names = list_names(folder);
  std::vector<File> entries(names.size());
  std::vector<char> regular(names.size());
  // Examining an entry is one system call that mostly waits on the kernel;
  // over 100,000 entries several threads cut that wait to a fraction.
  parallel_for(names.size(), platform::reader_threads(), [&](size_t k) {
    entries[k].path = folder + "/" + names[k];
    regular[k] = regular_file(entries[k].path, &entries[k].id);
  });
  std::vector<File> files;
  files.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); ++k)
    if (regular[k])
      files.push_back(std::move(entries[k]));
  return files;
}

} // namespace scan
