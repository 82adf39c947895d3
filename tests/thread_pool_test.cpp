// The thread pool: threads used again from one phase to the next.
#include "scan/threads.h"

#include <gtest/gtest.h>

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

// The threads that ran one phase's bodies run the next phase's: starting
// each costs about as much as the work of a small file. Bodies handed out
// together still run side by side, each on a thread of its own (the barrier
// would never open otherwise), and nothing is left running once asked.
TEST(Threads, BodiesRunSideBySideOnThreadsUsedAgainUntilAskedToEnd) {
  const auto tasks = [] {
    std::ifstream n("/proc/self/status");
    for (std::string line; std::getline(n, line);)
      if (line.rfind("Threads:", 0) == 0)
        return std::stoi(line.substr(8));
    return -1;
  };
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
  const int before = tasks();
  const std::set<std::thread::id> first = round();
  bool used_again = false;
  for (int attempt = 0; attempt < 5 && !used_again; ++attempt)
    for (const std::thread::id &id : round())
      used_again = used_again || first.count(id) > 0;
  EXPECT_TRUE(used_again) << "every body started a thread of its own";
  scan::finish_idle_threads();
  // A joined thread may still be counted for a moment as the system lets it
  // go: the count must come back, soon.
  for (int i = 0; i < 1000 && tasks() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(tasks(), before);
}

} // namespace
