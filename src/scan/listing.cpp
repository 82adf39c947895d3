// The listing: the regular files directly inside the folder, in listing order.
#include "scan/listing.h"

#include "scan/threads.h"

#include "base/utf8.h"

#include <string_view>

namespace scan {

namespace {

// A name a removal of ours may have left: its private sub-folder, or what
// earlier versions left beside the copies.
bool maybe_ours(std::string_view name) {
  return platform::private_kind(name).has_value();
}

} // namespace

std::vector<File> list_regular_files(const platform::Folder &folder,
                                     const std::string &text,
                                     std::vector<std::string> *recovered) {
  // The names one after another, each ended by a NUL, which no system puts
  // in a name: a million names as strings cost more than the files made of
  // them, and would be held beside those at full size.
  std::string packed;
  // What the listing says each entry is, until the file test's verdict
  // takes its place.
  std::vector<platform::Listed> listed;
  bool leftovers = false;
  folder.each_name([&](std::string_view name, platform::Listed as) {
    packed.append(name);
    packed.push_back('\0');
    listed.push_back(as);
    leftovers = leftovers || maybe_ours(name);
  });
  // What a removal that ended before its time left aside comes back first,
  // so that the run sees the folder as the user left it; the folder is then
  // listed anew. Seen in the listing itself, so that the usual run pays
  // nothing for it.
  if (leftovers) {
    const std::vector<std::string> lines = folder.recover();
    if (recovered)
      recovered->insert(recovered->end(), lines.begin(), lines.end());
    else
      for (const std::string &line : lines)
        platform::write_stderr("dedupe: " + base::sanitize_utf8(line) + "\n");
    if (!lines.empty())
      return list_regular_files(folder, text, recovered);
  }
  const size_t count = listed.size();
  std::vector<File> files(count);
  {
    size_t at = 0;
    for (File &f : files) {
      const size_t end = packed.find('\0', at);
      f.name = std::string_view(packed).substr(at, end - at);
      at = end + 1;
    }
  }
  packed = {};
  const auto shared_text = std::make_shared<const std::string>(text);
  // Examining an entry is one system call that mostly waits on the kernel;
  // over 100,000 entries several threads cut that wait to a fraction.
  parallel_for(count, platform::reader_threads(), [&](size_t k) {
    File &f = files[k];
    const platform::Entry e = folder.examine(f.name.str(), listed[k]);
    listed[k] = e.regular ? platform::Listed::regular : platform::Listed::other;
    if (e.regular) {
      f.folder = shared_text;
      f.id = e.id;
      f.link = e.link;
      f.hard_linked = e.link_count > 1;
    }
  });
  // Kept in place, in listing order: no second list of every file.
  size_t kept = 0;
  for (size_t k = 0; k < files.size(); ++k)
    if (listed[k] == platform::Listed::regular) {
      if (kept != k)
        files[kept] = std::move(files[k]);
      ++kept;
    }
  files.resize(kept);
  return files;
}

} // namespace scan
