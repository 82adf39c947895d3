/*
 * Starts child processes through posix_spawn, polls for their end and kills those left over. A
 * process can be reaped just once, so Child keeps the wait status in status_, and its methods look
 * there before they call waitpid. run_capture builds on Child: it drains a pipe until the output
 * ends or the time is up, then asks for the status and lets the destructor kill what still runs.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char **environ;

namespace testsupport {

namespace {

// Inherited entries named in `changes` are dropped first and the new values added after, so a
// changed variable never appears twice. With LANG set to "C" and DISPLAY to nullopt, the result
// has one LANG=C and no DISPLAY.
std::vector<std::string> build_environment(const EnvChanges &changes) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name))
      env.push_back(entry);
  }
  for (const auto &[name, value] : changes)
    if (value)
      env.push_back(name + "=" + *value);
  return env;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged until the spawn.
// The null pointer at the end is how the callee finds the length.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  std::transform(strings.begin(), strings.end(), std::back_inserter(p),
                 [](std::string &s) { return s.data(); });
  p.push_back(nullptr);
  return p;
}

// The posix_spawn family returns its error number instead of setting errno, hence the argument.
void check(int err, const char *what) {
  if (err != 0)
    throw std::system_error(err, std::generic_category(), what);
}

} // namespace

// The file actions run in the child in the order they are added. The change of folder comes last,
// so relative output paths are resolved against the test's own working directory, not against
// `cwd`.
Child::Child(const SpawnOptions &options) {
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "file actions");
  // The child's standard input is never meant to be read.
  if (options.close_stdin)
    check(posix_spawn_file_actions_addclose(&actions, 0), "close stdin");
  else
    check(
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
        "stdin");
  const int out_flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (options.close_stdout)
    check(posix_spawn_file_actions_addclose(&actions, 1), "close stdout");
  else if (options.stdout_fd >= 0)
    check(posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1),
          "stdout fd");
  else if (!options.stdout_file.empty())
    check(posix_spawn_file_actions_addopen(
              &actions, 1, options.stdout_file.c_str(), out_flags, 0644),
          "stdout file");
  if (options.close_stderr)
    check(posix_spawn_file_actions_addclose(&actions, 2), "close stderr");
  else if (!options.stderr_file.empty())
    check(posix_spawn_file_actions_addopen(
              &actions, 2, options.stderr_file.c_str(), out_flags, 0644),
          "stderr file");
  if (!options.cwd.empty())
    check(posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str()),
          "chdir");

  // Copies, because the spawn call takes pointers to non-const characters. `argv` must not be
  // empty: its first entry is the program.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = build_environment(options.env);
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);
  // A bare name is looked up in the test's own PATH.
  auto spawn = options.argv[0].find('/') == std::string::npos ? posix_spawnp
                                                              : posix_spawn;
  // Dispositions and the mask start as the default, whatever the test
  // program itself has set: the child must cope with, say, SIGPIPE alone.
  posix_spawnattr_t attr;
  check(posix_spawnattr_init(&attr), "spawn attributes");
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The error is held back until the attributes and actions are destroyed, so that a failed start
  // releases them too.
  int err =
      spawn(&pid_, argv_p[0], &actions, &attr, argv_p.data(), env_p.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  check(err, ("cannot start " + options.argv[0]).c_str());
}

Child::~Child() { kill_now(); }

bool Child::running() {
  if (status_)
    return false;
  int status = 0;
  // With WNOHANG this returns 0 while the process runs. Once it returns the pid, the process is
  // reaped and the status can be had only from status_.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_)
    status_ = status;
  return !status_;
}

std::optional<int> Child::wait_until(Clock::time_point deadline) {
  // The state is checked before the clock, so a deadline already past still gives one check.
  poll_until(deadline, [&] { return !running(); });
  return status_;
}

void Child::kill_now() {
  // After reaping, the pid may belong to another process and must not be signalled.
  if (pid_ <= 0 || status_)
    return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

Finished run_capture(const std::vector<std::string> &argv,
                     std::chrono::milliseconds timeout) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children, where a stray write end would delay the
  // end of the output. The copy made by dup2 for this child does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  Finished result;
  {
    SpawnOptions options;
    options.argv = argv;
    options.stdout_fd = fds[1];
    Child child(options);
    // While the parent held a write end, read would never report the end of the output.
    close(fds[1]);
    // Non-blocking, so that a silent child cannot hold up the look at the deadline.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    bool open = true;
    while (open) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        result.out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0)
        open = false;
      else if (errno != EAGAIN && errno != EINTR)
        open = false;
      else if (Clock::now() >= deadline)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fds[0]);
    // If `open` is still true the time is up and one check is enough. Otherwise the output has
    // ended, but the process may take until the deadline to exit. Without a status the result is
    // timed_out with status -1.
    auto status = child.wait_until(open ? Clock::now() : deadline);
    result.timed_out = !status;
    result.status = status.value_or(-1);
  }
  return result;
}

std::string describe_status(int s) {
  std::ostringstream o;
  if (WIFEXITED(s))
    o << "exit status " << WEXITSTATUS(s);
  else if (WIFSIGNALED(s))
    o << "killed by signal " << WTERMSIG(s) << " (" << strsignal(WTERMSIG(s))
      << ")";
  else
    o << "wait status " << s;
  return o.str();
}

} // namespace testsupport
