// Threads started as the system allows, each kept a moment for the next body.
#include "concurrency/thread_pool.h"

#include "concurrency/count.h"

#include "platform/lingering.h"

#include <system_error>

namespace concurrency {

struct JoinHandle::Task {
  std::function<void()> body;
  Count done; // 1 once the body returned
};

void JoinHandle::join() {
  task_->done.wait_for(1);
  task_.reset();
}

std::vector<JoinHandle> start_threads(size_t count,
                                      const std::function<void()> &body) {
  std::vector<JoinHandle> started;
  started.reserve(count);
  try {
    for (size_t t = 0; t < count; ++t) {
      auto task = std::make_shared<JoinHandle::Task>();
      task->body = body;
      platform::run_on_lingering_thread([task] {
        task->body();
        task->done.store(1);
      });
      started.emplace_back(std::move(task));
    }
  } catch (const std::system_error &) {
  }
  return started;
}

void finish_idle_threads() { platform::finish_lingering_threads(); }

} // namespace concurrency
