// An adaptive limit on reads at once, by their latency.
#include "concurrency/reads_at_once.h"

#include <algorithm>

namespace concurrency {

namespace {
thread_local std::chrono::steady_clock::time_point slot_taken;
}

void ReadsAtOnce::lock() {
  std::unique_lock<std::mutex> lock(m_);
  free_.wait(lock, [&] { return busy_ < allowed_; });
  ++busy_;
  slot_taken = std::chrono::steady_clock::now();
}

void ReadsAtOnce::unlock() {
  const auto took = std::chrono::steady_clock::now() - slot_taken;
  {
    std::lock_guard<std::mutex> lock(m_);
    --busy_;
    record_locked(took);
  }
  free_.notify_all();
}

void ReadsAtOnce::record(std::chrono::nanoseconds took) {
  {
    std::lock_guard<std::mutex> lock(m_);
    record_locked(took);
  }
  free_.notify_all();
}

void ReadsAtOnce::record_locked(std::chrono::nanoseconds took) {
  if (wait_ > 0) {
    --wait_;
    return;
  }
  sum_ns_ += static_cast<double>(took.count());
  if (++reads_ < kWindow)
    return;
  const double mean = sum_ns_ / reads_;
  sum_ns_ = 0;
  reads_ = 0;
  if (allowed_ == 1) {
    base_ns_ = mean;
    if (most_ > 1)
      allowed_ = 2;
  } else if (mean <= 1.5 * base_ns_) {
    // Several at once and each about as fast as one alone: the disk serves
    // them side by side.
    allowed_ = std::min(most_, 2 * allowed_);
  } else {
    // Each read took longer with company: a head that seeks, or a queue
    // that is full. Back off, and try again only much later.
    allowed_ = allowed_ > 2 ? allowed_ / 2 : 1;
    wait_ = kRetryAfter;
  }
}

} // namespace concurrency
