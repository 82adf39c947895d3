// The thread pool: threads used again from one phase to the next.
#include "scan/threads.h"

#include "platform/lingering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

int tasks() {
  std::ifstream n("/proc/self/status");
  for (std::string line; std::getline(n, line);)
    if (line.rfind("Threads:", 0) == 0)
      return std::stoi(line.substr(8));
  return -1;
}

// Waits a little for the system to count `want` threads: one that returned
// may still be counted for a moment as it is let go.
int tasks_soon(int want) {
  for (int i = 0; i < 1000 && tasks() != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return tasks();
}

// The threads counted once those let go have gone: a thread asked to end is
// still counted for a moment, and on a loaded machine for longer, so the
// count is taken as its lowest over a while in which none starts.
int tasks_settled() {
  int lowest = tasks();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lowest = std::min(lowest, tasks());
  }
  return lowest;
}

// Runs `count` bodies side by side, each on a thread of its own, and returns
// how many threads the process had while they all ran.
int tasks_while_running(size_t count) {
  std::barrier all(static_cast<std::ptrdiff_t>(count + 1));
  std::vector<scan::JoinHandle> workers = scan::start_threads(count, [&] {
    all.arrive_and_wait(); // all started
    all.arrive_and_wait(); // counted
  });
  EXPECT_EQ(workers.size(), count);
  all.arrive_and_wait();
  const int during = tasks();
  all.arrive_and_wait();
  for (scan::JoinHandle &w : workers)
    w.join();
  return during;
}

// The threads that ran one phase's bodies run the next phase's: starting
// each costs about as much as the work of a small file. Bodies handed out
// together still run side by side, each on a thread of its own (the barrier
// would never open otherwise), and nothing is left running once asked.
TEST(Threads, BodiesRunSideBySideOnThreadsUsedAgainUntilAskedToEnd) {
  constexpr size_t kCount = 4;
  const auto round = [&] {
    std::barrier all(kCount + 1);
    std::mutex m;
    std::set<std::thread::id> ids;
    std::vector<int> done(kCount, 0);
    std::atomic<size_t> next{0};
    std::vector<scan::JoinHandle> workers = scan::start_threads(kCount, [&] {
      const size_t mine = next++;
      {
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
      }
      all.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done[mine] = 1;
    });
    EXPECT_EQ(workers.size(), kCount);
    all.arrive_and_wait();
    for (scan::JoinHandle &w : workers)
      w.join();
    EXPECT_EQ(done, std::vector<int>(kCount, 1)) << "joined before the end";
    EXPECT_EQ(ids.size(), kCount);
    return ids;
  };
  // Counted once threads have been started and ended: a sanitizer's runtime
  // starts a thread of its own with the process's second one.
  round();
  scan::finish_idle_threads();
  const int before = tasks_settled();
  const std::set<std::thread::id> first = round();
  bool used_again = false;
  for (int attempt = 0; attempt < 5 && !used_again; ++attempt)
    for (const std::thread::id &id : round())
      used_again = used_again || first.count(id) > 0;
  EXPECT_TRUE(used_again) << "every body started a thread of its own";
  scan::finish_idle_threads();
  EXPECT_EQ(tasks_soon(before), before);
}

// Threads kept for the program's life are there before the first body and
// long after the 20 ms the others wait, and serve bodies without a thread
// more; bodies beyond them still get threads, which end as before; all end
// when asked, and none is kept once the program keeps none.
TEST(Threads, KeptThreadsWaitForEverAndTheOthersStillEnd) {
  tasks_while_running(1); // a sanitizer's own thread, if any, is started
  scan::finish_idle_threads();
  const int before = tasks_settled();
  platform::keep_lingering_threads(3);
  EXPECT_EQ(tasks(), before + 3) << "not started at once";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tasks(), before + 3) << "a kept thread ended";
  EXPECT_EQ(tasks_while_running(3), before + 3) << "kept threads not used";
  // A body is joined once it returns, a moment before its thread waits again:
  // bodies handed in that moment would rightly start one thread more.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tasks_while_running(5), before + 5);
  EXPECT_EQ(tasks_soon(before + 3), before + 3) << "the extra ones stayed";
  EXPECT_EQ(tasks_while_running(2), before + 3);
  scan::finish_idle_threads();
  EXPECT_EQ(tasks_soon(before), before);
  // Started again by the next bodies, and kept again.
  EXPECT_EQ(tasks_while_running(3), before + 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tasks(), before + 3);
  platform::keep_lingering_threads(0);
  EXPECT_EQ(tasks_soon(before), before) << "threads kept after all";
}

} // namespace
