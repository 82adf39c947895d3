// Fingerprints computed ahead by a few reader threads, taken in listing order.
#include "scan/ahead.h"

#include "scan/fingerprinting.h"
#include "scan/read.h"
#include "scan/threads.h"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>

namespace scan {

FingerprintsAhead::FingerprintsAhead(const std::vector<File> &files,
                                     const std::vector<char> &wanted,
                                     unsigned readers, DiskQueue *queue,
                                     const platform::Folder *folder,
                                     const std::vector<std::uint64_t> *keys)
    : files_(files), folder_(folder ? *folder : here_), queue_(queue),
      results_(files.size()), done_(new std::atomic<bool>[files.size()]) {
  for (size_t k = 0; k < files.size(); ++k)
    done_[k].store(false, std::memory_order_relaxed);
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<size_t>>
      together;
  if (keys)
    for (size_t k = 0; k < files.size(); ++k)
      if (wanted[k] && files[k].id.size > kSideBySideAbove)
        together[{files[k].id.size, (*keys)[k]}].push_back(k);
  for (size_t k = 0; k < files.size(); ++k) {
    if (!wanted[k])
      continue;
    const File &f = files[k];
    if (keys && f.id.size > kSideBySideAbove) {
      auto it = together.find({f.id.size, (*keys)[k]});
      if (it->second.front() != k)
        continue; // its group's unit is already made
      const std::vector<size_t> &group = it->second;
      for (size_t i = 0; i < group.size(); i += kSideBySideAtMost) {
        const size_t count = std::min(kSideBySideAtMost, group.size() - i);
        units_.push_back({static_cast<std::uint32_t>(members_.size()),
                          static_cast<std::uint32_t>(count)});
        members_.insert(members_.end(), group.begin() + i,
                        group.begin() + i + count);
      }
      continue;
    }
    units_.push_back({static_cast<std::uint32_t>(members_.size()), 1});
    members_.push_back(k);
  }
  if (readers > units_.size())
    readers = static_cast<unsigned>(units_.size());
  readers_ = start_threads(readers, [this] { read_files(); });
}

FingerprintsAhead::~FingerprintsAhead() {
  stop_ = true;
  for (std::thread &t : readers_)
    if (t.joinable())
      t.join();
}

std::vector<Fingerprint> FingerprintsAhead::release() {
  stop_ = true;
  for (std::thread &t : readers_)
    if (t.joinable())
      t.join();
  return std::move(results_);
}

Fingerprint FingerprintsAhead::fingerprint_of(size_t k) {
  // An empty file's content is known where sizes are facts: on a local disk
  // file system, and on the folder's own (a link may lead into procfs).
  // Whether it can be read still decides between its fingerprint and a
  // placeholder. Elsewhere (FUSE, a network share) a size of 0 may hide
  // bytes, and only a read that finds the end at once says it is empty.
  const File &f = files_[k];
  if (f.id.size == 0 && folder_.empty_means_empty() &&
      f.id.device == folder_.id().device) {
    static const Fingerprint empty(kEmptyFingerprint);
    return folder_.can_read(entry_name(folder_, f)) ? empty
                                                    : Fingerprint::failed(k);
  }
  try {
    return fingerprint(folder_, files_[k], queue_, &stop_);
  } catch (const std::exception &e) {
    if (out_of_resources(e))
      throw;
    return Fingerprint::failed(k);
  }
}

void FingerprintsAhead::finish(size_t k, const Fingerprint &fingerprint) {
  results_[k] = fingerprint;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_[k].store(true, std::memory_order_release);
  }
}

void FingerprintsAhead::read_unit(size_t u) {
  const Unit unit = units_[u];
  if (unit.count == 1) {
    const size_t k = members_[unit.first];
    finish(k, fingerprint_of(k));
  } else {
    const std::vector<size_t> members(members_.begin() + unit.first,
                                      members_.begin() + unit.first +
                                          unit.count);
    std::vector<Fingerprint> got;
    try {
      got = fingerprints_side_by_side(folder_, files_, members, queue_, &stop_);
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
      got.assign(members.size(), Fingerprint());
    }
    for (size_t i = 0; i < members.size(); ++i)
      finish(members[i],
             got[i].empty() ? Fingerprint::failed(members[i]) : got[i]);
  }
  finished_.notify_all();
}

void FingerprintsAhead::read_files() {
  try {
    for (;;) {
      if (stop_)
        return;
      size_t u = next_.fetch_add(1);
      if (u >= units_.size())
        return;
      read_unit(u);
    }
  } catch (...) {
    // Out of descriptors or memory: the scan stops, rather than take the
    // files that no reader can open now for unreadable ones.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_)
        error_ = std::current_exception();
    }
    stop_ = true;
    finished_.notify_all();
  }
}

Fingerprint FingerprintsAhead::take(size_t k,
                                    const std::function<bool()> &service) {
  std::atomic<bool> &done = done_[k];
  if (readers_.empty()) {
    // No reader could be started: each unit is read when its first file's
    // turn comes.
    while (!done.load(std::memory_order_acquire)) {
      size_t u = next_.fetch_add(1);
      if (u >= units_.size())
        break;
      read_unit(u);
    }
    return results_[k];
  }
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  while (!done.load(std::memory_order_acquire)) {
    lock.lock();
    const bool now = finished_.wait_for(lock, kServiceEvery,
                                        [&] { return done.load() || error_; });
    if (error_)
      std::rethrow_exception(error_);
    lock.unlock();
    if (!now && service && !service())
      throw std::runtime_error("the scan was stopped");
  }
  return results_[k];
}

} // namespace scan
