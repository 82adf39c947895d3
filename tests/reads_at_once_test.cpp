// How many reads may wait at once on a disk that may seek, by their latency.
#include "concurrency/reads_at_once.h"
#include "support/reads_at_once_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A disk starts at one read at a time, and the limit is expected to move only after whole windows
// of recorded latencies, so each step feeds a multiple of W.
TEST(ReadsAtOnceTest, ReadsSideBySideOnlyWhileTheyKeepTheirLatency) {
  using std::chrono::microseconds;
  auto feed = [](concurrency::ReadsAtOnce &queue, unsigned n,
                 microseconds took) {
    for (unsigned i = 0; i < n; ++i)
      queue.record(took);
  };
  const unsigned W = concurrency::ReadsAtOnce::kWindow;
  {
    SCOPED_TRACE("a disk that serves reads side by side");
    concurrency::ReadsAtOnce queue(8);
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 1u);
    // A full window at 1000 us should double the limit from 1 to 2, the next at 1100 us to 4 and
    // one at 1200 us to 8: small rises in latency still count as kept.
    feed(queue, W, microseconds(1000));
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 2u);
    feed(queue, W, microseconds(1100));
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 4u);
    feed(queue, W, microseconds(1200));
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 8u);
    // One more doubling would give 16, so here the 8 given to the constructor has to hold.
    feed(queue, W, microseconds(1000));
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 8u)
        << "never more than asked for";
  }
  {
    SCOPED_TRACE("a head that seeks");
    concurrency::ReadsAtOnce queue(8);
    feed(queue, W, microseconds(1000));
    ASSERT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 2u);
    // Twice the latency with two reads waiting gains nothing over one at a time, so the limit must
    // fall back to 1.
    feed(queue, W, microseconds(2000));
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 1u);
    // This stops one record short of kRetryAfter + W; the single record fed after it completes the
    // count and brings the limit back to 2.
    feed(queue, concurrency::ReadsAtOnce::kRetryAfter + W - 1,
         microseconds(1000));
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 1u)
        << "no new try for a long while";
    feed(queue, 1, microseconds(1000));
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 2u);
  }
  {
    SCOPED_TRACE("one reader in all");
    concurrency::ReadsAtOnce queue(1);
    feed(queue, 4 * W, microseconds(1000));
    EXPECT_EQ(testsupport::ReadsAtOnceProbe::allowed(queue), 1u);
  }
}

TEST(ReadsAtOnceTest, NoMoreHoldItAtOnceThanAllowed) {
  concurrency::ReadsAtOnce queue(4);
  std::atomic<unsigned> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard<concurrency::ReadsAtOnce> hold(queue);
        const unsigned now = ++inside;
        unsigned seen = most.load();
        // A failed exchange reloads seen with the current maximum, so the loop ends once that is
        // at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holding on for a while lets other threads overlap this one. The count drops before the
        // guard lets go, so inside never exceeds the number of holders.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        --inside;
      }
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_GE(most.load(), 2u) << "equal reads were let side by side";
  EXPECT_LE(most.load(), 4u);
}

} // namespace
