// Work on a thread of its own while this one services the window.
#include "concurrency/servicing.h"

#include "concurrency/cancelled.h"
#include "concurrency/thread_pool.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace concurrency {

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
  std::vector<JoinHandle> worker = start_threads(1, body);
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
  for (JoinHandle &t : worker)
    t.join();
  if (error)
    std::rethrow_exception(error);
  if (!go_on)
    throw Cancelled("the scan was stopped");
}

} // namespace concurrency
