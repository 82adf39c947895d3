// Fingerprints computed ahead by a few reader threads, taken in listing order.
#include "scan/ahead.h"

#include <system_error>

namespace scan {

FingerprintsAhead::FingerprintsAhead(const std::vector<File> &files,
                                     const std::vector<char> &wanted,
                                     unsigned readers, DiskTurn *turn,
                                     const platform::Folder *folder)
    : files_(files), folder_(folder ? *folder : here_), turn_(turn),
      slots_(new Slot[files.size()]) {
  for (size_t k = 0; k < files.size(); ++k)
    if (wanted[k])
      order_.push_back(k);
  if (readers > order_.size())
    readers = static_cast<unsigned>(order_.size());
  // Under a thread or memory limit, go on with the readers there are.
  try {
    for (unsigned r = 0; r < readers; ++r)
      readers_.emplace_back([this] { read_files(); });
  } catch (const std::system_error &) {
  }
}

FingerprintsAhead::~FingerprintsAhead() {
  stop_ = true;
  for (std::thread &t : readers_)
    t.join();
}

std::string FingerprintsAhead::fingerprint_of(size_t k) {
  try {
    return fingerprint(folder_, files_[k], turn_, &stop_);
  } catch (const std::exception &) {
    return placeholder(k);
  }
}

void FingerprintsAhead::read_files() {
  for (;;) {
    if (stop_)
      return;
    size_t i = next_.fetch_add(1);
    if (i >= order_.size())
      return;
    size_t k = order_[i];
    Slot &slot = slots_[k];
    slot.fingerprint = fingerprint_of(k);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.done.store(true, std::memory_order_release);
    }
    finished_.notify_all();
  }
}

std::string FingerprintsAhead::take(size_t k) {
  if (readers_.empty())
    return fingerprint_of(k);
  Slot &slot = slots_[k];
  if (!slot.done.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return slot.done.load(); });
  }
  return std::move(slot.fingerprint);
}

void parallel_for(size_t count, unsigned threads,
                  const std::function<void(size_t)> &fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;)
      fn(i);
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads && t < count; ++t)
      pool.emplace_back(work);
  } catch (const std::system_error &) {
  }
  work();
  for (std::thread &t : pool)
    t.join();
}

} // namespace scan
