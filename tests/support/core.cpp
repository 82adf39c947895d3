/*
 * Lets tests call the scan, folder and fingerprint code directly, and turns failures returned as
 * values into exceptions that carry the reason. Fingerprints go both ways between object and text,
 * so that expected values can be written as strings and whole sets compared pair by pair.
 * as_nobody() forks, gives up root, runs a body and brings its text back through a pipe and its
 * outcome through the exit status. InDir changes the working directory of the whole process, so
 * threads running meanwhile see it too.
 */
#include "support/core.h"

#include "platform/testing.h"
#include "report/logfile.h"

#include "scan/fingerprint_files.h"
#include "scan/listing.h"
#include "scan/read.h"
#include "scan/threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace testsupport {

namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

// The old directory is taken before the change. If chdir fails the constructor throws, no
// destructor runs, and the process is still where it was.
InDir::InDir(const std::string &dir) : old_(current_dir()) {
  if (chdir(dir.c_str()) != 0)
    fail("chdir " + dir);
}

InDir::~InDir() {
  // A destructor must not throw, least of all while a failed test unwinds, so a failure is only
  // printed.
  if (chdir(old_.c_str()) != 0)
    std::perror(("chdir " + old_).c_str());
}

bool entry_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string current_dir() {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec)
    throw std::system_error(ec, "getcwd");
  return dir;
}

size_t open_fd_count() {
  size_t n = 0;
  // The descriptor that the iterator itself holds on the directory is counted too, so compare two
  // counts rather than read one as exact.
  for ([[maybe_unused]] auto &e :
       std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

std::string classes_differ(const std::vector<scan::Fingerprint> &got,
                           const std::vector<std::string> &texts) {
  if (got.size() != texts.size())
    return "got " + std::to_string(got.size()) + " fingerprints for " +
           std::to_string(texts.size()) + " files";
  std::string out;
  for (size_t i = 0; i < got.size(); ++i) {
    // First each file alone: an empty text demands an empty fingerprint and the other way round,
    // and a fingerprint that is not empty must name content. A file that fails here is reported
    // once and starts no comparisons of its own.
    if (texts[i].empty() != got[i].empty() ||
        (!got[i].empty() && !got[i].names_content())) {
      out += "file " + std::to_string(i) + " got \"" + got[i].text() + "\"; ";
      continue;
    }
    // Then each pair once, with j below i: two fingerprints must be equal exactly when the two
    // texts are. Files without a text are left out, as they have no content to compare.
    for (size_t j = 0; j < i; ++j)
      if (!texts[i].empty() && !texts[j].empty() &&
          (got[i] == got[j]) != (texts[i] == texts[j]))
        out += "files " + std::to_string(j) + " and " + std::to_string(i) +
               (texts[i] == texts[j] ? " are equal" : " differ") +
               " but got \"" + got[j].text() + "\" and \"" + got[i].text() +
               "\"; ";
  }
  return out;
}

scan::Fingerprint fingerprint_from_text(const std::string &text) {
  using scan::Fingerprint;
  if (text.empty())
    return Fingerprint();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  if (text.size() == 2 * Fingerprint::kBytes) {
    unsigned char bytes[Fingerprint::kBytes];
    bool hex = true;
    for (size_t i = 0; i < Fingerprint::kBytes && hex; ++i) {
      const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
      hex = hi >= 0 && lo >= 0;
      bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    // A text of the right length with a wrong digit falls through to the checks below.
    if (hex)
      return Fingerprint::of_digest(bytes);
  }
  // The first character that is no digit must be the last one: "12x" gives failed(12), while "x"
  // alone and "1x2x" are refused.
  if (text.back() == 'x' && text.size() > 1 &&
      text.find_first_not_of("0123456789") == text.size() - 1)
    return Fingerprint::failed(std::stoull(text.substr(0, text.size() - 1)));
  throw std::invalid_argument("not a fingerprint: '" + text + "'");
}

bool is_fingerprint(const std::string &text) {
  if (text.size() != 56)
    return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

std::vector<std::string> list_names(const std::string &folder) {
  return platform::Folder(folder).names();
}

bool regular_file(const std::string &path, scan::FileId *id) {
  const platform::Entry e = platform::Folder().examine(path);
  if (e.regular && id)
    *id = e.id;
  return e.regular;
}

std::string fingerprint(const std::string &path,
                        concurrency::ReadsAtOnce *queue,
                        const std::atomic<bool> *cancel) {
  const platform::Folder here;
  scan::File file{nullptr, path, {}};
  const platform::Entry e = here.examine(path);
  if (!e.regular) {
    // Opening tells why: missing, no permission, or no regular file.
    platform::ReadFile f(here, path);
    throw std::runtime_error(scan::changed(file).reason);
  }
  // The identity comes from the examination just made, so the read is tied to the file that was
  // seen there.
  file.id = e.id;
  const scan::Outcome<scan::Fingerprint> fp =
      scan::fingerprint(here, file, queue, cancel);
  if (!fp)
    throw std::runtime_error(fp.failure().reason);
  return fp->text();
}

std::vector<scan::File> list_regular_files(const std::string &folder) {
  return scan::list_regular_files(platform::Folder(folder), folder);
}

std::string log_name_of(const report::LogFile &log) {
  return std::filesystem::path(log.relative_path()).stem().string();
}

scan::Result scan_quietly(const std::string &folder) {
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0)
    fail("open /dev/null");
  scan::Observer progress;
  try {
    scan::Result r = scan::run(folder, progress, out);
    close(out);
    return r;
  } catch (...) {
    close(out);
    throw;
  }
}

std::string name_in(const std::string &folder, const std::string &path) {
  const std::string prefix = folder + "/";
  // The slash belongs to the prefix: with folder "/t/a", "/t/a/x" gives "x", but "/t/ab/x" throws.
  if (path.compare(0, prefix.size(), prefix) != 0)
    throw std::logic_error("'" + path + "' is not in '" + folder + "'");
  return path.substr(prefix.size());
}

ChildOutcome as_nobody(const std::function<std::string()> &body) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    fail("pipe");
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  // A child of a process with threads may start none under ThreadSanitizer.
  platform::finish_background_closes();
  scan::finish_idle_threads();
  pid_t pid = fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    close(p[0]);
    int code = 0;
    std::string text;
    // Groups and gid go first, because after setuid the process no longer has the right to change
    // them.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0) {
      code = 2;
      text = "cannot become nobody";
    } else {
      try {
        text = body();
      } catch (const std::exception &e) {
        code = 1;
        text = e.what();
      }
    }
    // A failed write must not escape into the test code copied by the fork; the exit code still
    // tells how the body ended.
    try {
      write_all(p[1], text);
    } catch (...) {
    }
    scan::finish_idle_threads(); // joined, as ThreadSanitizer asks of a child
    // No exit handlers: they belong to the test process, not to this copy.
    _exit(code);
  }
  // While this process holds the write end open, reading the pipe would never come to its end.
  close(p[1]);
  // Reading comes before waiting: a child whose text overfills the pipe blocks until someone
  // reads, and would never exit.
  std::string text = read_all(p[0]);
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      fail("waitpid");
  // A child ended by a signal has no exit status and is reported as -1, which no path above uses.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

} // namespace testsupport
