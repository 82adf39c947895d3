// Work done ahead on a few threads, item by item, and taken in order.
#include "concurrency/work_ahead.h"

#include "concurrency/cancelled.h"
#include "concurrency/servicing.h"

#include <algorithm>

namespace concurrency {

void WorkAhead::start(size_t count, size_t threads, size_t take_together,
                      std::function<void(size_t)> work) {
  count_ = count;
  take_together_ = take_together;
  work_ = std::move(work);
  done_.reset(new std::atomic<bool>[count]);
  for (size_t i = 0; i < count; ++i)
    done_[i].store(false, std::memory_order_relaxed);
  threads_ = start_threads(threads, [this] { run(); });
}

void WorkAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  for (JoinHandle &t : threads_)
    if (t.joinable())
      t.join();
}

void WorkAhead::run() {
  try {
    for (;;) {
      if (stop_)
        return;
      const size_t i = next_.fetch_add(1);
      if (i >= count_)
        return;
      work_(i);
      bool wanted = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[i].store(true, std::memory_order_release);
        wanted = (i == waiting_for_ || i == waiting_also_for_) &&
                 done_[waiting_for_].load(std::memory_order_relaxed) &&
                 done_[waiting_also_for_].load(std::memory_order_relaxed);
      }
      // Waking the taker for an item it is not waiting for would only put it
      // back to sleep: on a busy processor, a switch per small file.
      if (wanted)
        ready_.notify_all();
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_)
        error_ = std::current_exception();
      stop_ = true;
    }
    ready_.notify_all();
  }
}

void WorkAhead::take(size_t i, const std::function<bool()> &service) {
  std::atomic<bool> &done = done_[i];
  if (threads_.empty()) {
    while (!done.load(std::memory_order_acquire)) {
      const size_t u = next_.fetch_add(1);
      if (u >= count_)
        break;
      work_(u);
      done_[u].store(true, std::memory_order_release);
    }
    return;
  }
  // A taker that waits for each item in turn sleeps and wakes once per item:
  // a switch per small file, most of a small file's cost on a busy
  // processor. Once it must wait, it waits for a few items more, which the
  // threads do anyway; the service calls keep their pace.
  const size_t also = std::min(i + take_together_, count_ - 1);
  std::atomic<bool> &done_also = done_[also];
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  while (!done.load(std::memory_order_acquire)) {
    lock.lock();
    waiting_for_ = i;
    waiting_also_for_ = also;
    const bool now = ready_.wait_for(lock, kServiceEvery, [&] {
      return (done.load() && done_also.load()) || error_;
    });
    waiting_for_ = waiting_also_for_ = kNobody;
    if (error_)
      std::rethrow_exception(error_);
    lock.unlock();
    if (!now && service && !service())
      throw Cancelled("the scan was stopped");
  }
}

} // namespace concurrency
