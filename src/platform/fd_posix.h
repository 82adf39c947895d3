// An owned POSIX file descriptor: closed when it goes, handed on by a move.
#pragma once

#include <utility>

namespace platform {

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { close(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes it now: false, with errno set, when the system reports a failure
  // (a write that did not reach the disk). It is gone either way: Linux frees
  // the number even then, and a second close could hit another thread's new
  // descriptor of that number.
  bool close() noexcept;

private:
  int fd_ = -1;
};

} // namespace platform
