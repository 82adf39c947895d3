// A count that threads wait to reach.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace concurrency {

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

} // namespace concurrency
