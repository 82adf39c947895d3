// Threads started as the system allows, each kept a moment for the next body.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace concurrency {

// One run of a body on a thread of the pool's, which may have run others
// before it and may run more after it.
class JoinHandle {
public:
  struct Task;
  explicit JoinHandle(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  JoinHandle(JoinHandle &&) = default;
  JoinHandle &operator=(JoinHandle &&) = default;
  // A body may hold references to its caller's locals: it is waited for.
  ~JoinHandle() {
    if (joinable())
      join();
  }
  // Returns once the body has returned; what it did is then visible here.
  void join();
  bool joinable() const { return task_ != nullptr; }

private:
  std::shared_ptr<Task> task_;
};

// Starts up to `count` threads that each run `body`. Where the system refuses
// one (a limit on threads or memory), the caller goes on with those started so
// far, maybe none; every caller has a way to do the work without them. The
// caller joins what it gets.
std::vector<JoinHandle> start_threads(size_t count,
                                      const std::function<void()> &body);

// Returns once every thread that ran a body has ended, so that a test may
// fork.
void finish_idle_threads();

} // namespace concurrency
