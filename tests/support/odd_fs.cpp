/*
 * Mounts a FUSE folder by running a Python script as a child process and waiting until the mount
 * shows. A failed mount does not throw but leaves its reason in problem_, so callers check
 * problem() before they use path(). A positive server_ means a child still to be ended; unmount
 * resets it to -1, which lets the destructor call unmount again without harm.
 */
#include "support/odd_fs.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef DEDUPE_ODD_FS
#define DEDUPE_ODD_FS "odd_fs.py"
#endif

namespace testsupport {

namespace {

constexpr long kFuseMagic = 0x65735546;

// The folder exists before the mount does, so its presence proves nothing; the file system type is
// what tells.
bool mounted(const std::string &path) {
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == kFuseMagic;
}

} // namespace

OddFolder::OddFolder(const std::vector<std::string> &files)
    : OddFolder(Args{{}, files}) {}

OddFolder OddFolder::mirror(const std::string &backing,
                            const std::vector<std::string> &knobs) {
  return OddFolder(Args{{"--mirror", backing}, knobs});
}

OddFolder::OddFolder(const Args &a) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    problem_ = std::string("no usable /dev/fuse: ") + std::strerror(errno);
    return;
  }
  const char *tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/odd-fs-XXXXXX";
  if (!mkdtemp(templ.data())) {
    problem_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  // Set only after mkdtemp succeeded, so the destructor removes no folder that was not made here.
  path_ = templ;
  std::vector<std::string> args{"/usr/bin/python3", DEDUPE_ODD_FS};
  // For mirror("/b", {"no-link"}) the script's arguments become --mirror /b, the mount point,
  // no-link.
  args.insert(args.end(), a.before.begin(), a.before.end());
  args.push_back(path_);
  args.insert(args.end(), a.after.begin(), a.after.end());
  server_ = fork();
  if (server_ == 0) {
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and buffered output that the
    // fork copied from the test process.
    _exit(127);
  }
  // 300 rounds of 10 ms make the 3 s of the message below.
  for (int i = 0; i < 300 && !mounted(path_); ++i) {
    int status;
    if (waitpid(server_, &status, WNOHANG) == server_) {
      // Already reaped here, so unmount must not signal this pid, which the system may give to
      // another process.
      server_ = -1;
      problem_ = "the FUSE server ended at once (python3-fusepy missing, or "
                 "a knob it does not know?)";
      return;
    }
    usleep(10000);
  }
  if (!mounted(path_))
    problem_ = "the FUSE folder did not appear within 3 s";
}

OddFolder::~OddFolder() {
  // The mount has to go first: rmdir cannot remove a folder that is still a mount point.
  unmount();
  if (!path_.empty())
    rmdir(path_.c_str());
}

void OddFolder::unmount() {
  if (server_ > 0) {
    // Lazily: a reader of ours may still be stuck in it.
    const pid_t fusermount = fork();
    if (fusermount == 0) {
      execlp("fusermount", "fusermount", "-u", "-z", path_.c_str(), nullptr);
      _exit(127);
    }
    if (fusermount > 0)
      waitpid(fusermount, nullptr, 0);
    // SIGKILL, since a server caught in a read that never returns may not end by itself, and the
    // waitpid below would then block.
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }
}

} // namespace testsupport
