// An owned Windows handle: closed when it goes, handed on by a move.
#pragma once

namespace platform {

// Holds a HANDLE, which <windows.h> defines as void *; that header stays out
// of every file that includes platform.h.
class Handle {
public:
  Handle() noexcept;
  explicit Handle(void *handle) noexcept : h_(handle) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  Handle(Handle &&o) noexcept : h_(o.release()) {}
  Handle &operator=(Handle &&o) noexcept;
  ~Handle() { close(); }

  void *get() const noexcept { return h_; }
  explicit operator bool() const noexcept;
  // Hands the handle over to the caller, who closes it.
  void *release() noexcept;
  // Closes it now: false, with GetLastError set, when the system reports a
  // failure. It is gone either way.
  bool close() noexcept;

private:
  void *h_;
};

} // namespace platform
