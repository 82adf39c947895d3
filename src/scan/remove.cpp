// The deletion pass of the removal command.
#include "scan/scan.h"

#include "report/utf8.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace scan {

namespace {

// Device and file number of a file, as one hash.
struct FileHash {
  size_t operator()(const std::pair<std::uint64_t, std::uint64_t> &f) const {
    return std::hash<std::uint64_t>()(f.first * 0x9E3779B97F4A7C15u ^ f.second);
  }
};

void warn(const std::string &line) {
  platform::write_stderr("dedupe: " + report::sanitize_utf8(line) + "\n");
}

// The block size for comparing; larger than a fingerprint's reads, since
// this runs on the window's thread and a few big reads beat many small ones.
constexpr size_t kCompareBlock = 1 << 20;

} // namespace

bool same_content(platform::ReadFile &a, platform::ReadFile &b, uint64_t size) {
  // No bigger than the file: a removal compares thousands of small files,
  // and a fresh megabyte for each would cost more than the reading.
  const size_t cap =
      static_cast<size_t>(std::min<uint64_t>(kCompareBlock, size + 1));
  std::unique_ptr<char[]> x(new char[cap]);
  std::unique_ptr<char[]> y(new char[cap]);
  uint64_t left = size;
  for (;;) {
    // One byte more than is left tells a file longer than listed.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap, left + 1));
    const size_t n = read_full(a, x.get(), want, nullptr);
    const size_t m = read_full(b, y.get(), want, nullptr);
    if (n != m || n > left || std::memcmp(x.get(), y.get(), n) != 0)
      return false;
    left -= n;
    if (left == 0)
      return true;
    if (n == 0)
      return false; // both shorter than listed
  }
}

namespace {

// Whether a copy may go: its content now, byte for byte, that of the file
// kept for it, both read through handles that are the files the listing saw,
// unchanged. `why` says what failed.
struct Verdict {
  bool same = false;
  std::string why;
};

Verdict judge(const platform::Folder &dir, const File &copy, const File &kept,
              bool sibling = false) {
  Verdict v;
  try {
    platform::ReadFile a =
        sibling ? open_listed_sibling(dir, copy) : open_listed(dir, copy);
    try {
      platform::ReadFile b = open_listed(dir, kept);
      v.same = same_content(a, b, copy.id.size);
      if (!v.same)
        v.why = "its content is no longer that of '" + kept.path() + "'";
    } catch (const std::exception &) {
      v.why = "its original '" + kept.path() + "' is gone or changed";
    }
  } catch (const std::exception &) {
    v.why = "it changed after its fingerprint was taken";
  }
  return v;
}

// Verdicts worked out a little ahead of the deletions, on a few threads,
// since comparing is reading and the deletions wait for nothing else; each
// copy is still deleted in turn, right after its own verdict.
class VerdictsAhead {
public:
  VerdictsAhead(const platform::Folder &dir, const Result &result,
                const std::vector<Copy> &order)
      : dir_(dir), result_(result), order_(order), verdicts_(order.size()),
        done_(new std::atomic<bool>[order.size()]) {
    for (size_t i = 0; i < order.size(); ++i)
      done_[i].store(false, std::memory_order_relaxed);
    const unsigned threads = platform::reader_threads();
    try {
      for (unsigned t = 0; t < threads && t < order.size(); ++t)
        workers_.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
    }
  }
  VerdictsAhead(const VerdictsAhead &) = delete;
  VerdictsAhead &operator=(const VerdictsAhead &) = delete;
  ~VerdictsAhead() {
    stop_ = true;
    for (std::thread &t : workers_)
      t.join();
  }

  Verdict take(size_t i) {
    if (workers_.empty())
      return judge_at(i);
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return done_[i].load(); });
    return std::move(verdicts_[i]);
  }

private:
  Verdict judge_at(size_t i) {
    const Copy &c = order_[i];
    return judge(dir_, result_.files[c.index], result_.files[c.kept]);
  }
  void work() {
    for (size_t i; !stop_ && (i = next_.fetch_add(1)) < order_.size();) {
      verdicts_[i] = judge_at(i);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[i].store(true);
      }
      ready_.notify_all();
    }
  }

  const platform::Folder &dir_;
  const Result &result_;
  const std::vector<Copy> &order_;
  std::vector<Verdict> verdicts_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::thread> workers_;
};

} // namespace

void delete_copies(const Result &result) {
  const platform::Folder here;
  const platform::Folder &dir = result.folder ? *result.folder : here;
  // Links among the copies go first: deleting the file a link points to would
  // leave the link dangling, no longer the file that was fingerprinted, and so
  // kept although it is listed as a copy.
  std::vector<Copy> order(result.copies);
  std::stable_partition(order.begin(), order.end(), [&](const Copy &c) {
    return dir.is_link(entry_name(dir, result.files[c.index]));
  });
  VerdictsAhead verdicts(dir, result, order);
  // Files of which this pass has deleted a name: their other names have a new
  // status-change time, and nothing else new. Looked up once per copy, so a
  // hash set: a list made a removal of many copies quadratic.
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, FileHash> thinned;
  auto is_thinned = [&](const File &f) {
    return thinned.count({f.id.device, f.id.file}) != 0;
  };
  for (size_t i = 0; i < order.size(); ++i) {
    const File &copy = result.files[order[i].index];
    const std::string name = entry_name(dir, copy);
    Verdict v = verdicts.take(i);
    if (!dir.exists(name))
      continue; // gone since the scan, maybe deleted by a nested run
    const bool sibling = is_thinned(copy);
    if (sibling && !v.same)
      v = judge(dir, copy, result.files[order[i].kept], true);
    // The name must still lead to the file just compared.
    if (v.same) {
      const platform::Entry now = dir.examine(name);
      if (!now.regular || !(sibling ? now.id.unchanged_but_status(copy.id)
                                    : now.id.unchanged(copy.id))) {
        v.same = false;
        v.why = "it changed after its fingerprint was taken";
      }
    }
    if (!v.same) {
      warn("kept '" + copy.path() + "': " + v.why);
      continue;
    }
    if (dir.read_only(name))
      throw std::runtime_error("cannot delete '" +
                               report::sanitize_utf8(copy.path()) +
                               "': the file is read-only");
    dir.remove(name);
    if (!copy.link)
      thinned.insert({copy.id.device, copy.id.file});
  }
}

} // namespace scan
