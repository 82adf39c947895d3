// The disk queue: how many reads may wait on a disk that may seek, by
// their latency (concurrency/reads_at_once.h).
#include "scan/disk_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Feeds made-up latencies straight to the queue, so no disk or clock is involved. After each full
// window of W records the test expects a new allowance: 1, 2, 4, 8, doubling while latency stays
// near the 1000 us measured with one reader.
TEST(DiskQueueTest, ReadsSideBySideOnlyWhileTheyKeepTheirLatency) {
  using std::chrono::microseconds;
  auto feed = [](scan::DiskQueue &queue, unsigned n, microseconds took) {
    for (unsigned i = 0; i < n; ++i)
      queue.record(took);
  };
  const unsigned W = scan::DiskQueue::kWindow;
  {
    SCOPED_TRACE("a disk that serves reads side by side");
    scan::DiskQueue queue(8);
    EXPECT_EQ(queue.allowed(), 1u);
    feed(queue, W, microseconds(1000));
    EXPECT_EQ(queue.allowed(), 2u);
    feed(queue, W, microseconds(1100));
    EXPECT_EQ(queue.allowed(), 4u);
    feed(queue, W, microseconds(1200));
    EXPECT_EQ(queue.allowed(), 8u);
    feed(queue, W, microseconds(1000));
    EXPECT_EQ(queue.allowed(), 8u) << "never more than asked for";
  }
  {
    SCOPED_TRACE("a head that seeks");
    scan::DiskQueue queue(8);
    feed(queue, W, microseconds(1000));
    ASSERT_EQ(queue.allowed(), 2u);
    // Two reads at once that take 2000 us each finish no more per second than one at 1000 us, so
    // the allowance falls back to 1.
    feed(queue, W, microseconds(2000));
    EXPECT_EQ(queue.allowed(), 1u);
    // One record short of the retry: the next one, number kRetryAfter + W since the drop, brings 2
    // again.
    feed(queue, scan::DiskQueue::kRetryAfter + W - 1, microseconds(1000));
    EXPECT_EQ(queue.allowed(), 1u) << "no new try for a long while";
    feed(queue, 1, microseconds(1000));
    EXPECT_EQ(queue.allowed(), 2u);
  }
  {
    SCOPED_TRACE("one reader in all");
    scan::DiskQueue queue(1);
    // Three such windows took the first queue to 8; here the constructor's limit of 1 holds.
    feed(queue, 4 * W, microseconds(1000));
    EXPECT_EQ(queue.allowed(), 1u);
  }
}

TEST(DiskQueueTest, NoMoreHoldItAtOnceThanAllowed) {
  scan::DiskQueue queue(4);
  std::atomic<unsigned> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard<scan::DiskQueue> hold(queue);
        const unsigned now = ++inside;
        unsigned seen = most.load();
        // A failed exchange reloads seen, so the loop ends once another thread has stored a
        // maximum at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Counted out before hold releases its place; the other way round, a newcomer could push
        // the count past 4.
        --inside;
      }
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_GE(most.load(), 2u) << "equal reads were let side by side";
  EXPECT_LE(most.load(), 4u);
}

} // namespace
