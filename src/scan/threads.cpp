// The scan's threads: started as the system allows, waited for while serviced.
#include "scan/threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace scan {

std::vector<std::thread> start_threads(size_t count,
                                       const std::function<void()> &body) {
  std::vector<std::thread> started;
  started.reserve(count); // no move of running threads on the way
  try {
    for (size_t t = 0; t < count; ++t)
      started.emplace_back(body);
  } catch (const std::system_error &) {
  }
  return started;
}

void run_while_servicing(const std::function<void()> &work,
                         const std::function<bool()> &service) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;        // set under m by the worker, once error is set
  std::exception_ptr error; // the worker's; read once it is joined
  auto body = [&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  };
  std::vector<std::thread> worker = start_threads(1, body);
  if (worker.empty())
    body();
  bool go_on = true;
  {
    std::unique_lock<std::mutex> lock(m);
    while (!done) {
      if (cv.wait_for(lock, kServiceEvery, [&] { return done; }))
        break;
      lock.unlock();
      go_on = service() && go_on;
      lock.lock();
    }
  }
  for (std::thread &t : worker)
    t.join();
  if (error)
    std::rethrow_exception(error);
  if (!go_on)
    throw std::runtime_error("the scan was stopped");
}

void parallel_for(size_t count, unsigned threads,
                  const std::function<void(size_t)> &fn) {
  std::atomic<size_t> next{0}; // claimed by fetch_add: each item once
  std::mutex m;
  std::exception_ptr error; // the first failure, under m; read after the joins
  auto work = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < count;)
        fn(i);
    } catch (...) {
      next = count; // the others stop at their next item
      std::lock_guard<std::mutex> lock(m);
      if (!error)
        error = std::current_exception();
    }
  };
  const size_t others = std::min<size_t>(threads, count);
  std::vector<std::thread> pool =
      start_threads(others > 0 ? others - 1 : 0, work);
  work();
  for (std::thread &t : pool)
    t.join();
  if (error)
    std::rethrow_exception(error);
}

} // namespace scan
