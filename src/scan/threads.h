// The scan's threads: started as the system allows, waited for while serviced.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace scan {

// How often a waiting scan asks its observer to service the window.
inline constexpr std::chrono::milliseconds kServiceEvery{15};

// A count that threads wait to reach, on a mutex and a condition. Not an
// atomic's own wait, nor std::latch, which is one: with MinGW's GCC 12 such a
// wait can miss its notice and last for ever, which hung the Windows program.
class Count {
public:
  std::uint64_t load() const { return value_.load(std::memory_order_acquire); }
  void store(std::uint64_t value) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      value_.store(value, std::memory_order_release);
    }
    changed_.notify_all();
  }
  void wait_for(std::uint64_t at) {
    if (load() >= at)
      return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return load() >= at; });
  }

private:
  std::atomic<std::uint64_t> value_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// One run of a body on a thread of the scan's, which may have run others
// before it and may run more after it.
class Worker {
public:
  struct Task;
  explicit Worker(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  Worker(Worker &&) = default;
  Worker &operator=(Worker &&) = default;
  // A body may hold references to its caller's locals: it is waited for.
  ~Worker() {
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
// one (a limit on threads or memory), the scan goes on with those started so
// far, maybe none; every caller has a way to do the work without them. The
// caller joins what it gets.
std::vector<Worker> start_threads(size_t count,
                                  const std::function<void()> &body);

// Returns once every thread that ran a body has ended, so that a test may
// fork.
void finish_idle_threads();

// Runs `work` on a thread of its own while this one calls `service` every
// kServiceEvery; on this thread when none can be started. Throws what `work`
// throws, or, once `work` is done, when `service` said to stop.
void run_while_servicing(const std::function<void()> &work,
                         const std::function<bool()> &service);

// Runs fn(i) for every i below `count` on up to `threads` threads, the
// caller's among them; on fewer when the system gives no more.
void parallel_for(size_t count, unsigned threads,
                  const std::function<void(size_t)> &fn);

} // namespace scan
