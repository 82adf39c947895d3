// The deletion pass of the removal command.
#include "scan/scan.h"

#include "report/utf8.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace scan {

namespace {

void warn(const std::string &line) {
  platform::write_stderr("dedupe: " + report::sanitize_utf8(line) + "\n");
}

// The block size for comparing; larger than a fingerprint's reads, since
// this runs on the window's thread and a few big reads beat many small ones.
constexpr size_t kCompareBlock = 1 << 20;

} // namespace

bool same_content(platform::ReadFile &a, platform::ReadFile &b, uint64_t size) {
  std::unique_ptr<char[]> x(new char[kCompareBlock]);
  std::unique_ptr<char[]> y(new char[kCompareBlock]);
  uint64_t left = size;
  for (;;) {
    const size_t want = static_cast<size_t>(
        std::max<uint64_t>(1, std::min<uint64_t>(kCompareBlock, left)));
    const size_t n = read_full(a, x.get(), want, nullptr);
    const size_t m = read_full(b, y.get(), want, nullptr);
    if (n != m || std::memcmp(x.get(), y.get(), n) != 0)
      return false;
    if (left == 0)
      return n == 0; // both end where they were listed to end
    if (n != want)
      return false;
    left -= n;
  }
}

void delete_copies(const Result &result) {
  const platform::Folder here;
  const platform::Folder &dir = result.folder ? *result.folder : here;
  auto name_of = [&](const File &f) {
    return dir.path().empty() ? f.path() : f.name;
  };
  // Links among the copies go first: deleting the file a link points to would
  // leave the link dangling, no longer the file that was fingerprinted, and so
  // kept although it is listed as a copy.
  std::vector<Copy> order(result.copies);
  std::stable_partition(order.begin(), order.end(), [&](const Copy &c) {
    return dir.is_link(name_of(result.files[c.index]));
  });
  for (const Copy &c : order) {
    const File &copy = result.files[c.index];
    const File &kept = result.files[c.kept];
    const std::string name = name_of(copy);
    if (!dir.exists(name))
      continue; // gone since the scan, maybe deleted by a nested run
    // Only what is true now counts: both files are read again, through
    // handles that must be the files the listing saw, unchanged, and their
    // bytes must match to the last one.
    bool same = false;
    std::string why;
    try {
      platform::ReadFile a = open_listed(dir, copy);
      try {
        platform::ReadFile b = open_listed(dir, kept);
        same = same_content(a, b, copy.id.size);
        if (!same)
          why = "its content is no longer that of '" + kept.path() + "'";
      } catch (const std::exception &) {
        why = "its original '" + kept.path() + "' is gone or changed";
      }
    } catch (const std::exception &) {
      why = "it changed after its fingerprint was taken";
    }
    // The name must still lead to the file just compared.
    if (same) {
      const platform::Entry now = dir.examine(name);
      if (!now.regular || !now.id.unchanged(copy.id)) {
        same = false;
        why = "it changed after its fingerprint was taken";
      }
    }
    if (!same) {
      warn("kept '" + copy.path() + "': " + why);
      continue;
    }
    if (dir.read_only(name))
      throw std::runtime_error("cannot delete '" +
                               report::sanitize_utf8(copy.path()) +
                               "': the file is read-only");
    dir.remove(name);
  }
}

} // namespace scan
