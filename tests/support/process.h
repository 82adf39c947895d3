// Starting, watching and ending child processes without a shell.
#pragma once

#include "support/files.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// Environment changes over the test's own environment: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct SpawnOptions {
  std::vector<std::string> argv;
  EnvChanges env;
  std::filesystem::path cwd; // empty: the test's own
  // Empty: inherit. Otherwise the file is created (truncated).
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  bool close_stdout = false;
  // The child starts without this stream at all, rather than with the null
  // device as standard input or `stderr_file` as standard error.
  bool close_stdin = false;
  bool close_stderr = false;
  // -1: none; otherwise this descriptor becomes the child's standard output.
  int stdout_fd = -1;
};

// A started process. Whatever still runs when the object goes is killed and
// reaped, so that a failed assertion never leaves a process behind.
class Child {
public:
  explicit Child(const SpawnOptions &options);
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  // The wait status once the process has ended, nullopt if it is still
  // running at the deadline.
  std::optional<int> wait_until(Clock::time_point deadline);
  void kill_now();

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Finished {
  bool timed_out = false;
  int status = 0; // wait status
  std::string out;
};

// Runs a helper tool to its end, with its standard output captured; killed
// once the timeout has passed.
Finished run_capture(const std::vector<std::string> &argv,
                     std::chrono::milliseconds timeout);

std::string describe_status(int wait_status);

// Polls until the predicate holds or the deadline passes; returns whether
// it held.
template <class Pred> bool poll_until(Clock::time_point deadline, Pred pred) {
  for (;;) {
    if (pred())
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace testsupport
