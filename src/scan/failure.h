// How the scan tells of what goes wrong: a listed file that changed or cannot
// be read is an outcome like any other, carried as a value; only what must
// end the run is thrown, each as a type of its own.
#pragma once

#include "platform/platform.h"

#include "base/utf8.h"
#include "concurrency/cancelled.h"

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <variant>

namespace scan {

// The run was stopped (the window is gone): nothing failed, nothing is
// reported as done. The scan's name for the floor's type.
using concurrency::Cancelled;
// Thrown too, and never taken for a fact about a file: the system lacked
// descriptors (platform::OutOfResources) or memory (std::bad_alloc).
bool out_of_resources(const std::exception &e);

// Why a listed file gave no content.
struct Failure {
  enum class Kind : unsigned char {
    changed,    // not the file, or not in the state, that the listing saw
    unreadable, // the system refused it; `reason` is its message
  };
  Kind kind;
  std::string reason;
};

// A value of a step on a listed file, or why the file gave none.
template <class T> class Outcome {
public:
  Outcome(T value) : v_(std::move(value)) {}
  Outcome(Failure failure) : v_(std::move(failure)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T &operator*() { return std::get<0>(v_); }
  const T &operator*() const { return std::get<0>(v_); }
  T *operator->() { return &std::get<0>(v_); }
  const T *operator->() const { return &std::get<0>(v_); }
  const Failure &failure() const { return std::get<1>(v_); }

private:
  std::variant<T, Failure> v_;
};

// Runs `step`, a call that reaches a listed file through the system: what
// the system refuses comes back as the file's failure. What must end the
// run goes on up. The one place where the platform's errors become values.
template <class Step> auto attempt(Step &&step) -> Outcome<decltype(step())> {
  try {
    return step();
  } catch (const Cancelled &) {
    throw;
  } catch (const std::exception &e) {
    if (out_of_resources(e))
      throw;
    return Failure{Failure::Kind::unreadable, e.what()};
  }
}

// A path as the scan's messages quote it: as the platform's own messages do
// (a NUL shown the same way), in valid UTF-8.
inline std::string quoted(const std::string &path) {
  return base::sanitize_utf8(platform::in_quotes(path));
}

// What a warning becomes where nobody takes it: a line on standard error.
void warn_on_stderr(const std::string &line);

} // namespace scan
