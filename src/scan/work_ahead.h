// Work done ahead on a few threads, item by item, and taken in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace scan {

// Items 0 to count - 1, each done once by `work`, on a few threads that
// claim them in that order, ahead of a caller that takes them. What an item
// yields is the owner's to keep: `work` stores it before the item counts as
// done, and take() returns once it does. With no thread started, take() does
// the items itself, in order, up to the one it waits for.
class WorkAhead {
public:
  // How far the threads may run ahead of the items taken: `always` items,
  // and up to `most` while the `weight` of those claimed and not taken adds
  // up to no more than `budget`. Without one, as far as there are items.
  struct Bound {
    size_t always;
    size_t most;
    std::uint64_t budget;
    std::function<std::uint64_t(size_t)> weight;
  };

  WorkAhead() = default;
  WorkAhead(const WorkAhead &) = delete;
  WorkAhead &operator=(const WorkAhead &) = delete;
  ~WorkAhead() { stop(); }

  // Starts up to `threads` threads on `count` items; fewer when the system
  // refuses some, maybe none. Called once, before any take().
  void start(size_t count, size_t threads, std::function<void(size_t)> work,
             std::optional<Bound> bound = std::nullopt);

  // Returns once item `i` is done, calling `service` every kServiceEvery
  // while it waits. Throws what a thread's `work` threw (which stops them
  // all), and when `service` says to stop; without threads, what `work`
  // throws here. Items are taken in order; one may be taken more than once.
  void take(size_t i, const std::function<bool()> &service = {});

  // Stops the threads once they finish the items they are on, and waits.
  void stop();

  // Set once the threads are told to stop: work may check it to end sooner.
  const std::atomic<bool> &stopping() const { return stop_; }

private:
  void run();
  bool room_for_next() const;

  // Set by start() before the threads, which publishes them; read only after.
  size_t count_ = 0;
  std::function<void(size_t)> work_;
  bool bounded_ = false;
  Bound bound_{};
  // done_[i]: set with release order under mutex_ by whoever did item i, once
  // `work` has stored what it yields, which that publishes; take() reads it
  // with acquire order, and the mutex keeps its wait from missing the notice.
  std::unique_ptr<std::atomic<bool>[]> done_;
  // The next item to claim: by fetch_add without a bound, under mutex_ with
  // one; each item is claimed once.
  std::atomic<size_t> next_{0};
  // Under mutex_: the items taken so far and the weight claimed but not
  // taken, written by take() and the thread that claims; only with a bound.
  size_t taken_ = 0;
  std::uint64_t ahead_weight_ = 0;
  // Set under mutex_ by stop() and by a thread whose work threw; the threads
  // look before each claim, `work` may look as it goes. Publishes nothing.
  std::atomic<bool> stop_{false};
  // Written under mutex_ by the first thread whose work threw; take() reads
  // it under mutex_ and throws it.
  std::exception_ptr error_;
  std::mutex mutex_;
  // ready_: an item done, or a failure. room_: an item taken, or stop().
  std::condition_variable ready_, room_;
  std::vector<std::thread> threads_; // the caller's thread alone
};

} // namespace scan
