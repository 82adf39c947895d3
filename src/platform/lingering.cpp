// Threads that, their body done, wait a moment for the next one.
#include "platform/lingering.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

class Threads {
public:
  ~Threads() { finish(); }

  void run(std::function<void()> body) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_ > bodies_.size()) {
      bodies_.push_back(std::move(body));
      // Told once the lock is free, so that the thread woken does not wake
      // only to wait for it.
      lock.unlock();
      work_.notify_one();
      return;
    }
    start(lock, std::move(body));
  }

  void keep(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    keep_ = count;
    work_.notify_all(); // kept ones no longer kept end
    // A thread's first allocation gives it its heap, and the first to
    // allocate makes the C library's second heap: both done now as well.
    while (threads_.size() < keep_)
      start(lock, [] {
        void *volatile block = std::malloc(64);
        std::free(block);
      });
  }

  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    ending_ = true;
    work_.notify_all();
    all_ended_.wait(lock, [&] { return threads_.empty(); });
    join_ended(lock);
    ending_ = false;
  }

private:
  static constexpr std::chrono::milliseconds kWaitFor{20};

  void start(std::unique_lock<std::mutex> &lock, std::function<void()> body) {
    join_ended(lock);
    auto at = threads_.emplace(threads_.end());
    try {
      *at = std::thread([this, at, first = std::move(body)]() mutable {
        serve(at, std::move(first));
      });
    } catch (...) {
      threads_.erase(at);
      throw;
    }
  }

  void serve(std::list<std::thread>::iterator self,
             std::function<void()> body) {
    for (;;) {
      body();
      body = nullptr; // what it holds goes before the wait, not after
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      const auto handed = [&] { return !bodies_.empty() || ending_; };
      work_.wait_for(lock, kWaitFor, handed);
      // The kept ones wait on, blocked, for as long as it takes.
      if (threads_.size() <= keep_)
        work_.wait(lock, [&] { return handed() || threads_.size() > keep_; });
      --waiting_;
      if (bodies_.empty()) {
        ended_.splice(ended_.end(), threads_, self);
        if (threads_.empty())
          all_ended_.notify_all();
        return;
      }
      body = std::move(bodies_.front());
      bodies_.pop_front();
    }
  }

  // Threads that ended, joined so that none is left unjoined; each has
  // little left to do once it is in `ended_`.
  void join_ended(std::unique_lock<std::mutex> &lock) {
    std::list<std::thread> ended;
    ended.swap(ended_);
    lock.unlock();
    for (std::thread &t : ended)
      t.join();
    lock.lock();
  }

  std::mutex mutex_;
  std::condition_variable work_, all_ended_;
  std::deque<std::function<void()>> bodies_; // handed, not yet taken
  size_t waiting_ = 0; // threads waiting, bodies_ among them to take
  size_t keep_ = 0;    // threads that wait for ever
  bool ending_ = false;
  std::list<std::thread> threads_; // serving or waiting
  std::list<std::thread> ended_;   // returned or about to
};

Threads &threads() {
  static Threads all;
  return all;
}

} // namespace

void run_on_lingering_thread(std::function<void()> body) {
  threads().run(std::move(body));
}

void keep_lingering_threads(size_t count) { threads().keep(count); }

void finish_lingering_threads() { threads().finish(); }

} // namespace platform
