// The read plan carried out: its units read ahead by a few reader threads,
// the fingerprints taken in listing order.
#pragma once

#include "scan/file.h"
#include "scan/fingerprint.h"
#include "scan/plan.h"

#include "concurrency/work_ahead.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace concurrency {
class ReadsAtOnce;
}

namespace scan {

// The readers only open, read, digest and close files; everything else,
// the window above all, stays on the thread that calls take().
class FingerprintsAhead {
public:
  // Starts the plan's readers on its units of the files of `folder`; with
  // none started, take() reads on the caller's thread.
  FingerprintsAhead(const std::vector<File> &files, ReadPlan plan,
                    concurrency::ReadsAtOnce *limit = nullptr,
                    const platform::Folder *folder = nullptr);
  // The same with the plan for up to `readers` threads on the files whose
  // `wanted` flag is set; big files of one size and `keys` value are read
  // side by side.
  FingerprintsAhead(const std::vector<File> &files,
                    const std::vector<char> &wanted, unsigned readers,
                    concurrency::ReadsAtOnce *limit = nullptr,
                    const platform::Folder *folder = nullptr,
                    const std::vector<std::uint64_t> *keys = nullptr);
  FingerprintsAhead(const FingerprintsAhead &) = delete;
  FingerprintsAhead &operator=(const FingerprintsAhead &) = delete;
  // Stops the readers within a block of the files they are on, and waits.
  ~FingerprintsAhead();

  // The fingerprint of wanted file `k`, or its placeholder if it failed;
  // waits for it when no reader has finished it yet, calling `service` every
  // so often meanwhile. Throws Cancelled when `service` says to stop, and what
  // a reader threw when the system lacked descriptors or memory.
  Fingerprint take(size_t k, const std::function<bool()> &service = {});

  // Stops the readers and hands over every file's fingerprint, those never
  // taken included (none for a file not wanted).
  std::vector<Fingerprint> release();

private:
  Fingerprint fingerprint_of(size_t k);
  void read_unit(size_t u);

  // Written by the constructor before any reader starts, which publishes
  // them; only read after.
  const std::vector<File> &files_;
  const platform::Folder here_;
  const platform::Folder &folder_;
  concurrency::ReadsAtOnce *limit_;
  const ReadPlan plan_;
  // results_[k]: written once, by whoever read k's unit (a reader, or with
  // none the thread of take()), before ahead_ counts the unit done, which
  // publishes it; read after.
  std::vector<Fingerprint> results_;
  // Last, so that its readers are stopped before the rest goes.
  concurrency::WorkAhead ahead_;
};

} // namespace scan
