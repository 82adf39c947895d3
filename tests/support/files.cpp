/*
 * Makes and removes temporary folders and moves whole files in and out of memory, with one set of
 * bodies for Windows and another for POSIX systems. A TempDir holds its folder under two names: an
 * absolute one for the removal and a UTF-8 one for the tests. On POSIX, read_file and write_file
 * open the descriptor and leave the loops to read_all and write_all. A failed call there ends in
 * fail, which reads errno, so nothing may change errno in between.
 */
#include "support/files.h"

#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#include <sstream>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path &p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

#ifdef _WIN32
// Read-only entries first made writable: the system deletes no read-only
// file.
void remove_tree(const std::wstring &dir) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &d);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring n = d.cFileName;
      // These two would lead the recursion back into this folder and up into its parent. The
      // continue still runs FindNextFileW, as that is the loop's condition.
      if (n == L"." || n == L"..")
        continue;
      std::wstring p = dir + L"\\" + n;
      SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        remove_tree(p);
      else
        DeleteFileW(p.c_str());
    } while (FindNextFileW(h, &d));
    // An open search handle would keep the folder from being removed below.
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}
#else
[[noreturn]] void fail(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}
#endif

} // namespace

#ifdef _WIN32
std::wstring unlimited(const std::wstring &path) {
  wchar_t full[32768];
  DWORD n = GetFullPathNameW(path.c_str(), 32768, full, nullptr);
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed, so a value of 32768 or more means that nothing usable was written.
  if (n == 0 || n >= 32768)
    throw std::runtime_error("cannot resolve a path");
  return L"\\\\?\\" + std::wstring(full, n);
}
#endif

TempDir::TempDir(const std::string &prefix, In in) {
  static unsigned n = 0;
  std::random_device random;
  const fs::path parent =
      in == In::temporary_folder ? fs::temp_directory_path() : fs::path();
  fs::path made;
  // create_directory returns false when the name is already taken, which leads to another try with
  // a new number; other failures throw.
  do
    made = parent / (prefix + "-" + std::to_string(random()) + "-" +
                     std::to_string(++n));
  while (!fs::create_directory(made));
#ifdef _WIN32
  native_ = unlimited(made.wstring());
#else
  // Whatever the umask: an unprivileged child works in it too.
  if (chmod(made.c_str(), 0755) != 0)
    fail("chmod " + made.string());
  // Absolute, so that the removal still finds the folder if the working directory changes, while
  // path_ stays relative for In::working_directory.
  native_ = fs::absolute(made);
  if (in == In::temporary_folder)
    made = fs::canonical(made);
#endif
  path_ = utf8(made);
}

TempDir::~TempDir() {
#ifdef _WIN32
  remove_tree(native_.wstring());
#else
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(native_, ec);
#endif
}

#ifdef _WIN32

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + utf8(path));
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

void write_file(const fs::path &path, std::string_view content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
      throw std::runtime_error("cannot write " + utf8(path));
  }
  // Done once the stream is closed. For example, 0444 & 0200 is 0, so the write permission goes,
  // while 0644 keeps it.
  if (!(mode & 0200))
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::remove);
}

#else

std::string read_all(int fd, const std::string &what) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail(what);
    }
    if (n == 0)
      return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

void write_all(int fd, std::string_view text, const std::string &what) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail(what);
    }
    // A write may take less than it was given: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// A descriptor closed on every way out, its errno kept for the report.
struct Closing {
  int fd;
  ~Closing() {
    const int e = errno;
    close(fd);
    errno = e;
  }
};

} // namespace

std::string read_file(const fs::path &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    fail("open " + path.string());
  const Closing closing{fd};
  return read_all(fd, "read " + path.string());
}

void write_file(const fs::path &path, std::string_view content, unsigned mode) {
  // 0600 counts for a new file alone and only until the fchmod below, which also sets `mode` on a
  // file that existed before.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    fail("create " + path.string());
  // Closing serves the failure path alone; on success close is called directly, because some file
  // systems report a failed write only there.
  try {
    write_all(fd, content, "write " + path.string());
  } catch (...) {
    const Closing closing{fd};
    throw;
  }
  // Set after creation: the umask would otherwise decide the bits.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0 || close(fd) != 0)
    fail("finish " + path.string());
}

#endif

} // namespace testsupport
