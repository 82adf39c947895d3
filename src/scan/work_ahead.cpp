// Work on a few threads while the caller's thread goes on servicing.
#include "scan/work_ahead.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace scan {

// Runs work on other threads and rethrows its exception in the caller after joining them. One
// function leaves the caller free to poll a callback while a single task runs; the other has the
// caller share numbered items with a pool through one atomic counter.
void run_while_servicing(const std::function<void()> &work,
                         const std::function<bool()> &service) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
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
  std::thread worker;
  try {
    worker = std::thread(body);
  } catch (const std::system_error &) {
    // With no thread to be had, the work ends here, so done is already set and service is never
    // called.
    body();
  }
  bool go_on = true;
  {
    std::unique_lock<std::mutex> lock(m);
    while (!done) {
      if (cv.wait_for(lock, kServiceEvery, [&] { return done; }))
        break;
      lock.unlock();
      // A refusal is remembered but does not cut the work short; service() stands first so that it
      // is still called afterwards.
      go_on = service() && go_on;
      lock.lock();
    }
  }
  if (worker.joinable())
    worker.join();
  if (error)
    std::rethrow_exception(error);
  if (!go_on)
    throw std::runtime_error("the scan was stopped");
}

void parallel_for(size_t count, unsigned threads,
                  const std::function<void(size_t)> &fn) {
  std::atomic<size_t> next{0};
  std::mutex m;
  std::exception_ptr error;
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
  std::vector<std::thread> pool;
  try {
    // Counts from 1 because the caller works too: 4 threads for 3 items start two.
    for (unsigned t = 1; t < threads && t < count; ++t)
      pool.emplace_back(work);
  } catch (const std::system_error &) {
  }
  work();
  for (std::thread &t : pool)
    t.join();
  // Read without the mutex, since the joins above ended every other writer.
  if (error)
    std::rethrow_exception(error);
}

} // namespace scan
