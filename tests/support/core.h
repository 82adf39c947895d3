// Fixtures shared by the core tests: scans without a window, a child process
// without root's privileges, and the entry points that only tests use. The
// temporary folders and whole files are in support/files.h.
#pragma once

#include "scan/scan.h"
#include "support/files.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace report {
class LogFile;
}

namespace concurrency {
class ReadsAtOnce;
}

namespace testsupport {

// Works in `dir` while it lives, and goes back even when a test stops early.
class InDir {
public:
  explicit InDir(const std::string &dir);
  InDir(const InDir &) = delete;
  InDir &operator=(const InDir &) = delete;
  ~InDir();

private:
  std::string old_;
};

// Whether any entry, a dangling link included, is at `path`.
bool entry_exists(const std::string &path);
std::string current_dir();
// Open descriptors of this process, to catch one left open.
size_t open_fd_count();

// 56 lower-case hex digits, the form of every fingerprint.
bool is_fingerprint(const std::string &text);
// The fingerprint whose text() is `text`: 56 hex digits, "<position>x", or
// "" for nothing. Throws std::invalid_argument for any other text.
scan::Fingerprint fingerprint_from_text(const std::string &text);

// Empty when `got` tells the files apart as their SHA-224 `texts` do, ""
// where a file must get nothing: equal where and only where those are, each a
// digest or the fingerprint of a file named. Otherwise what differs.
std::string classes_differ(const std::vector<scan::Fingerprint> &got,
                           const std::vector<std::string> &texts);

// Names of the folder's entries in the order the system lists them, without
// "." and "..". Throws std::system_error naming the folder.
std::vector<std::string> list_names(const std::string &folder);

// The regular-file test of a path: follows links; any failure means "not
// regular".
bool regular_file(const std::string &path, scan::FileId *id = nullptr);

// The fingerprint of the regular file at `path`, as the file test sees it
// now, read as the scan reads a listed file.
std::string fingerprint(const std::string &path,
                        concurrency::ReadsAtOnce *queue = nullptr,
                        const std::atomic<bool> *cancel = nullptr);

// The listing of the folder named `folder`, as the scan lists it.
std::vector<scan::File> list_regular_files(const std::string &folder);

// The whole scan with its file list thrown away.
scan::Result scan_quietly(const std::string &folder);

// Entry names of a result's files, with the folder text and "/" cut off.
std::string name_in(const std::string &folder, const std::string &path);

// The name the log took: its file's, without the folder and ".txt".
std::string log_name_of(const report::LogFile &log);

struct ChildOutcome {
  int exit_code;    // 0 body returned, 1 body threw, 2 could not drop root
  std::string text; // what the body returned, or what it threw
};

// Runs `body` in a forked child that has become nobody (uid and gid 65534, no
// supplementary groups): root reads and writes whatever the mode bits say, so
// permission failures only show without it.
ChildOutcome as_nobody(const std::function<std::string()> &body);

} // namespace testsupport
