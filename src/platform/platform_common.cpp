// The platform services that are the same on every system, written once: the
// message texts, the date text, the reader count, the cache-probe seam, the
// names a restored file may take.
#include "platform/common.h"
#include "platform/platform.h"
#include "platform/testing.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace platform {

// Works byte by byte, so every byte but NUL passes unchanged. Where kNulShown is a backslash and a
// 0, the three bytes a, NUL, b come out as four characters, and the text may outgrow what was
// reserved.
std::string shown(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c == '\0')
      out += kNulShown;
    else
      out += c;
  return out;
}

std::string in_quotes(const std::string &path) {
  // Appended, not "'" + temporary: GCC 12's -Wrestrict sees a false overlap
  // in libstdc++'s insert at the front of a string (GCC bug 105651).
  std::string quoted = "'";
  quoted += shown(path);
  quoted += '\'';
  return quoted;
}

// An empty folder means the working directory: a slash put before the name would turn a relative
// "a" into "/a" at the root.
std::string joined(const std::string &folder, const std::string &name) {
  return folder.empty() ? name : folder + "/" + name;
}

// These texts carry no final stop, because std::system_error appends the system's reason to them.
std::string cannot_list(const std::string &folder) {
  return "cannot list folder " + in_quotes(folder);
}
std::string cannot_open(const std::string &path) {
  return "cannot open " + in_quotes(path);
}
std::string cannot_examine(const std::string &path) {
  return "cannot examine " + in_quotes(path);
}
std::string cannot_read(const std::string &path) {
  return "cannot read " + in_quotes(path);
}
std::string not_regular(const std::string &path) {
  return "will not read " + in_quotes(path) + ": it is no regular file";
}
std::string cannot_delete(const std::string &path) {
  return "cannot delete " + in_quotes(path);
}
std::string cannot_create(const std::string &path) {
  return "cannot create " + in_quotes(path);
}
std::string cannot_write(const std::string &path) {
  return "cannot write " + in_quotes(path);
}
std::string cannot_close(const std::string &path) {
  return "cannot close " + in_quotes(path);
}
std::string cannot_move(const std::string &from, const std::string &to) {
  return "cannot move " + in_quotes(from) + " to " + in_quotes(to);
}
std::string cannot_put_back(const std::string &path) {
  return "cannot put " + in_quotes(path) + " back";
}
std::string cannot_create_folder(const std::string &path) {
  return "cannot create the folder " + in_quotes(path);
}
std::string cannot_write_to(int fd) {
  return fd == 1 ? "cannot write to standard output"
                 : "cannot write to descriptor " + std::to_string(fd);
}
std::string cannot_set_env(const std::string &name) {
  return "cannot set environment variable " + name;
}

std::string local_date(std::time_t t) {
  std::tm tm{};
  if (!local_time(t, tm))
    throw std::runtime_error("cannot convert the clock to the local date");
  // Room for any year an int can give: eleven characters with a sign, six for month and day, and
  // the NUL.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

unsigned reader_threads() { return 8; }

namespace {
std::atomic<CacheProbe> probe{CacheProbe::system};
} // namespace

std::vector<std::string> Folder::names() const {
  std::vector<std::string> names;
  // Each name is copied at once, since the view may point into a listing buffer that the next
  // entry overwrites.
  each_name([&](std::string_view name, Listed) { names.emplace_back(name); });
  return names;
}

void set_cache_probe(CacheProbe p) { probe = p; }
// Relaxed is enough: the value stands alone and publishes no other data.
CacheProbe cache_probe() { return probe.load(std::memory_order_relaxed); }

void copy_from_start(ReadFile &from,
                     const std::function<void(const std::string &)> &write) {
  // The handle may have been read before, so its position is not to be relied on.
  from.seek(0);
  std::string piece;
  for (;;) {
    piece.resize(1 << 20);
    // Cut to what arrived: a short read is passed on as it is, and only a read of 0 bytes ends the
    // loop. A file of 2.5 MiB may come as 1, 1 and 0.5 MiB, then nothing.
    piece.resize(from.read(piece.data(), piece.size()));
    if (piece.empty())
      return;
    write(piece);
  }
}

// For "a.txt", attempts 0, 1 and 2 give "a.txt", "a.txt.restored" and "a.txt.restored-2". A caller
// starting at 1 never takes the plain name, as empty_aside() does for files that may be
// incomplete.
std::string restored_name(const std::string &name, unsigned attempt) {
  if (attempt == 0)
    return name;
  if (attempt == 1)
    return name + ".restored";
  return name + ".restored-" + std::to_string(attempt);
}

namespace {
constexpr std::string_view kPrivatePrefix = ".dedupe-";
constexpr std::string_view kRemoving = ".removing";
constexpr std::string_view kRestoring = ".restoring";

bool ends_with(std::string_view s, std::string_view end) {
  // The size test comes first: the unsigned subtraction would wrap round for a shorter `s`.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}
} // namespace

// Process 4321 with n 0 gives ".dedupe-4321-0.removing". private_kind() and private_process() take
// this form apart, so the three must change together.
std::string private_name(std::uint64_t process, std::uint64_t n, Private what) {
  std::string name(kPrivatePrefix);
  name += std::to_string(process);
  name += '-';
  name += std::to_string(n);
  name += what == Private::removing ? kRemoving : kRestoring;
  return name;
}

// Only the start and the end are compared, not the digits between them.
std::optional<Private> private_kind(std::string_view name) {
  if (name.substr(0, kPrivatePrefix.size()) != kPrivatePrefix)
    return std::nullopt;
  if (ends_with(name, kRemoving))
    return Private::removing;
  if (ends_with(name, kRestoring))
    return Private::restoring;
  return std::nullopt;
}

long private_process(std::string_view name) {
  if (!private_kind(name))
    return 0;
  const std::string digits(name.substr(kPrivatePrefix.size()));
  // strtol stops at the dash, so "4321-0.removing" gives 4321; without leading digits it gives 0,
  // which process_runs() counts as running.
  return std::strtol(digits.c_str(), nullptr, 10);
}

// Dropping the leading dot makes the file visible and keeps private_kind() from matching it at the
// next recovery. `name` must not be empty, or substr throws.
std::string recovered_name(const std::string &name) {
  return name.substr(1) + ".recovered";
}

const char *const kProbeName = "probe";
const char *const kProbeMovedName = "probe-moved";

// The slash stays on, so that this part plus the rest is the whole name again: "sub/a.txt" gives
// "sub/", and "a.txt" gives "". A backslash splits only where the separator is not '/', being an
// ordinary character in POSIX names.
std::string folder_part(const std::string &name) {
  const std::string::size_type end = name.find_last_of(
      kDirSeparator == '/' ? std::string("/") : std::string("/\\"));
  return end == std::string::npos ? "" : name.substr(0, end + 1);
}

} // namespace platform
