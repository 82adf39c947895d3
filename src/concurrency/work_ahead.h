// Work done ahead on a few threads, item by item, and taken in order.
#pragma once

#include "concurrency/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace concurrency {

// Items 0 to count - 1, each done once by `work`, on a few threads that
// claim them in that order, ahead of a caller that takes them. What an item
// yields is the owner's to keep: `work` stores it before the item counts as
// done, and take() returns once it does. With no thread started, take() does
// the items itself, in order, up to the one it waits for.
class WorkAhead {
public:
  WorkAhead() = default;
  WorkAhead(const WorkAhead &) = delete;
  WorkAhead &operator=(const WorkAhead &) = delete;
  ~WorkAhead() { stop(); }

  // Starts up to `threads` threads on `count` items; fewer when the system
  // refuses some, maybe none. Once take() must wait, it waits for
  // `take_together` items at once. Called once, before any take().
  void start(size_t count, size_t threads, size_t take_together,
             std::function<void(size_t)> work);

  // Returns once item `i` is done, calling `service` every kServiceEvery
  // while it waits. Throws what a thread's `work` threw (which stops them
  // all), and Cancelled when `service` says to stop; without threads, what
  // `work` throws here. Items are taken in order; one may be taken more than
  // once.
  void take(size_t i, const std::function<bool()> &service = {});

  // Stops the threads once they finish the items they are on, and waits.
  void stop();

  // Set once the threads are told to stop: work may check it to end sooner.
  const std::atomic<bool> &stopping() const { return stop_; }

private:
  void run();

  // Set by start() before the threads, which publishes them; read only after.
  size_t count_ = 0;
  size_t take_together_ = 1;
  std::function<void(size_t)> work_;
  // done_[i]: set with release order under mutex_ by whoever did item i, once
  // `work` has stored what it yields, which that publishes; take() reads it
  // with acquire order, and the mutex keeps its wait from missing the notice.
  std::unique_ptr<std::atomic<bool>[]> done_;
  // The next item to claim, by fetch_add: each item is claimed once.
  std::atomic<size_t> next_{0};
  // Set under mutex_ by stop() and by a thread whose work threw; the threads
  // look before each claim, `work` may look as it goes. Publishes nothing.
  std::atomic<bool> stop_{false};
  // Written under mutex_ by the first thread whose work threw; take() reads
  // it under mutex_ and throws it.
  std::exception_ptr error_;
  std::mutex mutex_;
  // An item done, or a failure.
  std::condition_variable ready_;
  // The items take() waits for, under mutex_: the one it takes, and one a
  // little further on (or the same); kNobody while it does not wait.
  static constexpr size_t kNobody = static_cast<size_t>(-1);
  size_t waiting_for_ = kNobody, waiting_also_for_ = kNobody;
  std::vector<JoinHandle> threads_; // the caller's thread alone
};

} // namespace concurrency
