// A loop whose items run on a few threads at once.
#include "concurrency/parallel_for.h"

#include "concurrency/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace concurrency {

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
  std::vector<JoinHandle> pool =
      start_threads(others > 0 ? others - 1 : 0, work);
  work();
  for (JoinHandle &t : pool)
    t.join();
  if (error)
    std::rethrow_exception(error);
}

} // namespace concurrency
