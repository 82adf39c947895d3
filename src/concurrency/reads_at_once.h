// An adaptive limit on reads at once, by their latency.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {
struct ReadsAtOnceProbe;
}

namespace concurrency {

// Taken by whoever must read what the page cache does not hold from a disk
// that may seek. It lets as many such reads wait at once as the disk serves
// without each one taking longer: one on a disk whose head seeks, more on
// one that only says it is rotational (a virtual or networked disk). It
// starts with one, tries two now and then, and keeps doubling while the
// reads keep their latency.
class ReadsAtOnce {
public:
  explicit ReadsAtOnce(unsigned most = 8) : most_(most < 1 ? 1 : most) {}
  ReadsAtOnce(const ReadsAtOnce &) = delete;
  ReadsAtOnce &operator=(const ReadsAtOnce &) = delete;
  void lock();
  void unlock();

  // Counts one read that held a place for `took`; lock() and unlock() do
  // it themselves.
  void record(std::chrono::nanoseconds took);

  // Reads measured at one level before it is judged.
  static constexpr unsigned kWindow = 16;
  // Reads at one reader before it tries two again after a failed try.
  static constexpr unsigned kRetryAfter = 256;

private:
  friend struct testsupport::ReadsAtOnceProbe; // how many it allows now
  void record_locked(std::chrono::nanoseconds took);

  mutable std::mutex m_;
  std::condition_variable free_;
  const unsigned most_;
  // The rest under m_.
  unsigned allowed_ = 1, busy_ = 0;
  double base_ns_ = 0; // mean time of a read alone
  double sum_ns_ = 0;
  unsigned reads_ = 0, wait_ = 0;
};

} // namespace concurrency
