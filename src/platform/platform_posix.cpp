// POSIX implementation of the platform services.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace platform {

const char kDirSeparator = '/';

std::string executable_path() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot read /proc/self/exe");
  if (static_cast<size_t>(n) == buf.size())
    throw std::runtime_error("executable path is too long");
  return std::string(buf.data(), static_cast<size_t>(n));
}

// POSIX file systems have no short names.
std::string short_path(const std::string &path) { return path; }

// The executable carries an rpath of $ORIGIN, which puts its own folder first
// for every library it loads; nothing is left to do at run time.
void add_library_search_path(const std::string &) {}

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (nul >= 0 && nul != fd) {
      dup2(nul, fd);
      close(nul);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> get_env(const std::string &name) {
  const char *v = std::getenv(name.c_str());
  if (v == nullptr)
    return std::nullopt;
  return std::string(v);
}

void set_env(const std::string &name, const std::string &value) {
  if (setenv(name.c_str(), value.c_str(), 1) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot set environment variable " + name);
}

void open_with_default_app(const std::string &path) {
  // Openers are not waited for; collect the ones that have ended meanwhile so
  // that they do not linger as zombies.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::string prog = "xdg-open";
  std::vector<char *> argv{prog.data(), const_cast<char *>(path.c_str()),
                           nullptr};
  pid_t pid;
  int err =
      posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0)
    throw std::system_error(err, std::generic_category(),
                            "cannot start xdg-open for " + path);
}

bool rotational_disk(unsigned long long dev) {
  if (major(dev) == 0)
    return false; // tmpfs, overlay and other virtual file systems
  std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                     std::to_string(minor(dev));
  // A partition has no queue of its own; its disk's queue is one level up.
  for (const char *q : {"/queue/rotational", "/../queue/rotational"}) {
    std::ifstream in(base + q);
    int flag;
    if (in >> flag)
      return flag != 0;
  }
  return false;
}

unsigned reader_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0)
    cores = 2;
  return cores < 8 ? cores : 8;
}

long read_if_cached(int fd, void *buf, unsigned long size) {
#ifdef RWF_NOWAIT
  iovec iov{buf, size};
  // Offset -1: read from, and advance, the descriptor's own position.
  ssize_t n = preadv2(fd, &iov, 1, -1, RWF_NOWAIT);
  // A kernel or file system without the flag can only tell by reading.
  if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL))
    errno = EAGAIN;
  return n;
#else
  (void)fd, (void)buf, (void)size;
  errno = EAGAIN;
  return -1;
#endif
}

} // namespace platform
