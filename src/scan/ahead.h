// Fingerprints computed ahead by a few reader threads, taken in listing order.
#pragma once

#include "scan/file.h"
#include "scan/fingerprint.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace scan {

class DiskQueue;

// The readers only open, read, digest and close files; everything else,
// the window above all, stays on the thread that calls take().
class FingerprintsAhead {
public:
  // Starts up to `readers` threads on the files of `folder` whose `wanted`
  // flag is set; with none started, take() reads on the caller's thread.
  // Big files of one size and `keys` value are read side by side.
  FingerprintsAhead(const std::vector<File> &files,
                    const std::vector<char> &wanted, unsigned readers,
                    DiskQueue *queue = nullptr,
                    const platform::Folder *folder = nullptr,
                    const std::vector<std::uint64_t> *keys = nullptr);
  FingerprintsAhead(const FingerprintsAhead &) = delete;
  FingerprintsAhead &operator=(const FingerprintsAhead &) = delete;
  // Stops the readers within a block of the files they are on, and waits.
  ~FingerprintsAhead();

  // The fingerprint of wanted file `k`, or its placeholder if it failed;
  // waits for it when no reader has finished it yet, calling `service` every
  // so often meanwhile. Throws when `service` says to stop, and what a
  // reader threw when the system lacked descriptors or memory.
  Fingerprint take(size_t k, const std::function<bool()> &service = {});

  // Stops the readers and hands over every file's fingerprint, those never
  // taken included (none for a file not wanted).
  std::vector<Fingerprint> release();

private:
  void read_files();

  Fingerprint fingerprint_of(size_t k);
  void read_unit(size_t u);
  void finish(size_t k, const Fingerprint &fingerprint);

  // Work for one reader at a time: `count` files of members_ from `first`.
  struct Unit {
    std::uint32_t first;
    std::uint32_t count;
  };

  // Written by the constructor before any reader starts, which publishes
  // them; only read after.
  const std::vector<File> &files_;
  const platform::Folder here_;
  const platform::Folder &folder_;
  DiskQueue *queue_;
  std::vector<size_t> members_;
  std::vector<Unit> units_;
  // results_[k]: written once, by whoever read k's unit (a reader, or with
  // none the thread of take()), before done_[k]; read after done_[k].
  std::vector<Fingerprint> results_;
  // done_[k]: set with release order under mutex_ by finish(), which
  // publishes results_[k]; take() reads it with acquire order, and the mutex
  // keeps its wait from missing the notice on finished_.
  std::unique_ptr<std::atomic<bool>[]> done_;
  // The next unit to read: each reader, or take() with none, claims one by
  // fetch_add, so that every unit is read once.
  std::atomic<size_t> next_{0};
  // Set by the destructor, release() and a reader that failed; readers look
  // between units and fingerprints between blocks. Publishes nothing.
  std::atomic<bool> stop_{false};
  // Written under mutex_ by the first reader that failed; take() reads it
  // under mutex_ and throws it.
  std::exception_ptr error_;
  std::mutex mutex_;
  // Notified by read_unit() once its files are done, and by a failed reader.
  std::condition_variable finished_;
  std::vector<std::thread> readers_; // the thread that made this one alone
};

} // namespace scan
