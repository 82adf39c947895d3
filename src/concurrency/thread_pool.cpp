// Threads started as the system allows, each kept a moment for the next body.
#include "concurrency/thread_pool.h"

#include "concurrency/count.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace concurrency {

struct Worker::Task {
  std::function<void()> body;
  Count done; // 1 once the body returned
};

void Worker::join() {
  task_->done.wait_for(1);
  task_.reset();
}

namespace {

// A thread that ran a body waits a moment for the next. A scan starts some
// thirty threads, phase after phase, and on a virtual machine each start and
// end costs about 60 us, as much as the file tests of twenty files.
class Threads {
public:
  ~Threads() { finish(); }

  // Runs `task` on a waiting thread, or on a new one. Throws
  // std::system_error when the system gives none.
  void run(std::shared_ptr<Worker::Task> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_ > 0) {
      --waiting_; // the thread that takes it no longer waits
      tasks_.push_back(std::move(task));
      work_.notify_one();
      return;
    }
    join_ended(lock);
    auto at = threads_.emplace(threads_.end());
    try {
      *at = std::thread([this, at, task] { serve(at, task); });
    } catch (...) {
      threads_.erase(at);
      throw;
    }
  }

  // Ends the waiting threads now and joins them all, once those at work
  // are done.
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

  void serve(std::list<std::thread>::iterator self,
             std::shared_ptr<Worker::Task> task) {
    for (;;) {
      task->body();
      task->done.store(1);
      task.reset();
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      if (!work_.wait_for(lock, kWaitFor,
                          [&] { return !tasks_.empty() || ending_; }) ||
          tasks_.empty()) {
        --waiting_;
        ended_.splice(ended_.end(), threads_, self);
        if (threads_.empty())
          all_ended_.notify_all();
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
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
  std::deque<std::shared_ptr<Worker::Task>> tasks_; // handed, not yet taken
  size_t waiting_ = 0; // threads waiting that no task is handed to yet
  bool ending_ = false;
  std::list<std::thread> threads_; // serving or waiting
  std::list<std::thread> ended_;   // returned or about to
};

Threads &threads() {
  static Threads all;
  return all;
}

} // namespace

std::vector<Worker> start_threads(size_t count,
                                  const std::function<void()> &body) {
  std::vector<Worker> started;
  started.reserve(count);
  try {
    for (size_t t = 0; t < count; ++t) {
      auto task = std::make_shared<Worker::Task>();
      task->body = body;
      threads().run(task);
      started.emplace_back(std::move(task));
    }
  } catch (const std::system_error &) {
  }
  return started;
}

void finish_idle_threads() { threads().finish(); }

} // namespace concurrency
