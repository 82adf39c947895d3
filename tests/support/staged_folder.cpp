/*
 * Runs a scan over one staged folder object, and makes, lists and compares the small files that
 * such tests work on.
 */
#include "support/staged_folder.h"

#include "support/core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

scan::Result scan_staged(const std::shared_ptr<Staged> &dir) {
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  scan::Observer progress;
  scan::Result r = scan::run(
      dir->path(), progress, out,
      [&](const std::string &) -> std::shared_ptr<const platform::Folder> {
        // The opener ignores the path and returns this one object, so the test's hooks run on the
        // scan's calls.
        return dir;
      });
  close(out);
  return r;
}

std::multiset<std::string> contents(const std::string &folder) {
  std::multiset<std::string> all;
  for (const std::string &n : list_names(folder)) {
    struct stat st;
    const std::string p = folder + "/" + n;
    // stat follows links, so a link to a regular file adds its target's content too.
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      all.insert(read_file(p));
  }
  return all;
}

Pair pair_in(const TempDir &dir, const std::string &content) {
  write_file(dir / "a", content);
  write_file(dir / "b", content);
  // Nothing else may be in the folder: the first two names listed become the pair.
  const auto names = list_names(dir.path());
  return {dir / names.at(0), dir / names.at(1)};
}

void past_a_clock_tick() { usleep(20 * 1000); }

} // namespace testsupport
