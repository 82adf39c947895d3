// What a wait throws when its caller said to stop.
#pragma once

#include <stdexcept>

namespace concurrency {

// The work was stopped on purpose (the window that waits for it is gone):
// an end, not a failure, which every step lets through.
class Cancelled : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace concurrency
