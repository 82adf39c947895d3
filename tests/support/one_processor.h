// Keeps the test process on one processor for a while, so that what sizes
// its work by the processors it may use sees one.
#pragma once

#include <sched.h>

namespace testsupport {

class OnOneProcessor {
public:
  // Pins the process to the first processor it may run on.
  OnOneProcessor() {
    if (sched_getaffinity(0, sizeof before_, &before_) != 0)
      return;
    int first = 0;
    while (!CPU_ISSET(first, &before_))
      ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  OnOneProcessor(const OnOneProcessor &) = delete;
  OnOneProcessor &operator=(const OnOneProcessor &) = delete;
  // Gives the process back the processors it had.
  ~OnOneProcessor() {
    if (pinned_)
      sched_setaffinity(0, sizeof before_, &before_);
  }

  bool pinned() const { return pinned_; }
  // The processors it had.
  const cpu_set_t &before() const { return before_; }

private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

} // namespace testsupport
