// The removal's deletion pass: a copy goes only while it equals its kept file.
#include "scan/remove.h"

#include "scan/read.h"
#include "scan/work_ahead.h"

#include "base/utf8.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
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
  platform::write_stderr("dedupe: " + base::sanitize_utf8(line) + "\n");
}

// How far the comparisons may run ahead of the deletions. A verdict is only
// as good as the moment it was made: the longer it waits, the likelier the
// kept file was saved over, rewritten or deleted meanwhile. A few copies
// and a few dozen megabytes keep the readers busy and the verdicts fresh.
constexpr size_t kAheadCopies = 16;
constexpr std::uint64_t kAheadBytes = std::uint64_t{64} << 20;

} // namespace

bool same_content(platform::ReadFile &a, platform::ReadFile &b, uint64_t size) {
  // No bigger than the file: a removal compares thousands of small files,
  // and a fresh megabyte for each would cost more than the reading.
  const size_t cap =
      static_cast<size_t>(std::min<uint64_t>(kCompareBlock, size)) + 1;
  std::unique_ptr<char[]> x(new char[cap]);
  std::unique_ptr<char[]> y(new char[cap]);
  uint64_t left = size;
  for (;;) {
    // The last request asks one byte more than is left, even when what is
    // left fills a whole block: a file longer than listed shows at once.
    const size_t want =
        left <= kCompareBlock ? static_cast<size_t>(left) + 1 : kCompareBlock;
    const size_t n = read_full(a, x.get(), want, nullptr);
    const size_t m = read_full(b, y.get(), want, nullptr);
    if (n != m || n > left || std::memcmp(x.get(), y.get(), n) != 0)
      return false;
    left -= n;
    if (left == 0)
      return true; // both ended where listed: read_full stops only there
    if (n == 0)
      return false; // both shorter than listed
  }
}

namespace {

// A copy compared with the file kept for it: both handles stay open, so that
// the deletion can ask them whether anything changed since.
struct Verdict {
  bool same = false;
  std::string why;
  platform::ReadFile copy, kept;
  FileId copy_after, kept_after; // the handles' state once compared
  std::exception_ptr error;      // a failure that must stop the pass
};

// `expected` is the copy's state as it must be: the listed one, but for the
// status-change time where this pass deleted another name of it.
Verdict judge(const platform::Folder &dir, const File &copy,
              const FileId &expected, const File &kept) {
  Verdict v;
  try {
    try {
      v.copy = open_listed(dir, copy, expected);
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
      v.why = "it changed after its fingerprint was taken";
      return v;
    }
    try {
      v.kept = open_listed(dir, kept, kept.id);
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
      v.why = "its original '" + kept.path() + "' is gone or changed";
      return v;
    }
    v.same = same_content(v.copy, v.kept, expected.size);
    v.copy_after = v.copy.state();
    v.kept_after = v.kept.state();
    if (!v.same)
      v.why = "its content is no longer that of '" + kept.path() + "'";
    else if (!v.copy_after.unchanged(expected) ||
             !v.kept_after.unchanged(kept.id)) {
      v.same = false;
      v.why = "it or its original changed while they were compared";
    }
  } catch (const std::exception &e) {
    if (out_of_resources(e)) {
      v = Verdict();
      v.error = std::current_exception();
      return v;
    }
    v.same = false;
    v.why = e.what();
  }
  return v;
}

// Verdicts worked out a little ahead of the deletions, on a few threads,
// since comparing is reading and the deletions wait for nothing else; how
// far ahead is bounded by copies and bytes.
class VerdictsAhead {
public:
  VerdictsAhead(const platform::Folder &dir, const Result &result,
                const std::vector<Copy> &order)
      : dir_(dir), result_(result), order_(order), verdicts_(order.size()) {
    const size_t width =
        std::min<size_t>(platform::reader_threads(), kAheadCopies);
    // One copy per worker always may be judged, so that big files are still
    // compared side by side, each verdict then as fresh as the others of its
    // batch.
    WorkAhead::Bound bound{width, kAheadCopies, kAheadBytes,
                           [this](size_t i) { return size_of(i); }};
    ahead_.start(
        order.size(), std::min(width, order.size()),
        [this](size_t i) { verdicts_[i] = judge_at(i); }, std::move(bound));
  }

  // The verdict of copy `i`; taken in order, each once.
  Verdict take(size_t i) {
    ahead_.take(i);
    Verdict v = std::move(verdicts_[i]);
    if (v.error)
      std::rethrow_exception(v.error);
    return v;
  }

private:
  std::uint64_t size_of(size_t i) const {
    return result_.files[order_[i].index].id.size;
  }
  Verdict judge_at(size_t i) {
    const File &copy = result_.files[order_[i].index];
    return judge(dir_, copy, copy.id, result_.files[order_[i].kept]);
  }

  // Set before any worker starts, which publishes them; only read after.
  const platform::Folder &dir_;
  const Result &result_;
  const std::vector<Copy> &order_;
  // verdicts_[i]: written by whoever judged copy i (a worker, or with none
  // the thread of take()) before ahead_ counts it done, which publishes it;
  // moved out by take() after.
  std::vector<Verdict> verdicts_;
  // Last, so that its workers are stopped before the rest goes.
  WorkAhead ahead_;
};

} // namespace

void delete_copies(const Result &result, std::vector<size_t> *deleted) {
  const platform::Folder here;
  const platform::Folder &dir = result.folder ? *result.folder : here;
  // Links among the copies go first: deleting the file a link points to would
  // leave the link dangling, no longer the file that was fingerprinted, and so
  // kept although it is listed as a copy.
  std::vector<size_t> order_of(result.copies.size());
  for (size_t i = 0; i < order_of.size(); ++i)
    order_of[i] = i;
  std::stable_partition(order_of.begin(), order_of.end(), [&](size_t i) {
    return dir.is_link(entry_name(dir, result.files[result.copies[i].index]));
  });
  std::vector<Copy> order;
  order.reserve(order_of.size());
  for (size_t i : order_of)
    order.push_back(result.copies[i]);
  VerdictsAhead verdicts(dir, result, order);
  // Files of which this pass has deleted a name, with the status-change time
  // that deletion left them: their other names must show that time and
  // nothing else new. Looked up once per copy, so a hash table.
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t,
                     FileHash>
      names_deleted;
  for (size_t i = 0; i < order.size(); ++i) {
    const File &copy = result.files[order[i].index];
    const File &kept = result.files[order[i].kept];
    const std::string name = entry_name(dir, copy);
    FileId expected = copy.id;
    const auto t = names_deleted.find({copy.id.device, copy.id.file});
    if (t != names_deleted.end())
      expected.ctime_ns = t->second;
    Verdict v = verdicts.take(i);
    // A verdict made before this pass deleted another name of the copy saw
    // the old status-change time: it is made again, against the new one.
    if (t != names_deleted.end() && !v.same)
      v = judge(dir, copy, expected, kept);
    if (v.error)
      std::rethrow_exception(v.error);
    if (v.same && dir.read_only(name))
      throw std::runtime_error("cannot delete '" +
                               base::sanitize_utf8(copy.path()) +
                               "': the file is read-only");
    // The last look at the status-change time, which moving the copy aside
    // moves: an edit that puts the modification time back shows only here.
    if (v.same && (!v.copy.state().unchanged(expected) ||
                   !v.kept.state().unchanged(kept.id))) {
      v.same = false;
      v.why = "it or its original changed after they were compared";
    }
    if (!v.same) {
      if (!dir.exists(name))
        warn("skipped '" + copy.path() + "': it is gone");
      else
        warn("kept '" + copy.path() + "': " + v.why);
      continue;
    }
    std::string why;
    // Asked once the entry can no longer be swapped: it must be the very file
    // compared, unchanged but for the status-change time that moving it
    // gives it, and the kept file must still be under its own name as
    // compared.
    const auto still_a_copy = [&](const platform::Entry &e) {
      const FileId now = v.copy.state();
      if (!e.regular || !e.id.same_file(now) || e.id.size != expected.size ||
          e.id.mtime_ns != expected.mtime_ns || now.size != expected.size ||
          now.mtime_ns != expected.mtime_ns) {
        why = "another file took its name, or it changed";
        return false;
      }
      const platform::Entry k = dir.examine(entry_name(dir, kept));
      if (!v.kept.state().unchanged(kept.id) || !k.regular ||
          !k.id.unchanged(kept.id)) {
        why = "its original '" + kept.path() + "' changed, moved or is gone";
        return false;
      }
      return true;
    };
    switch (dir.remove_checked(name, still_a_copy)) {
    case platform::Removal::gone:
      warn("skipped '" + copy.path() + "': it is gone");
      continue;
    case platform::Removal::kept:
      warn("kept '" + copy.path() + "': " + why);
      continue;
    case platform::Removal::removed:
      break;
    }
    if (deleted)
      deleted->push_back(order_of[i]);
    if (!copy.link) {
      // The deletion moved the file's status-change time; its handle tells
      // the new one. Should it fail, the other names are kept as changed.
      try {
        names_deleted[{copy.id.device, copy.id.file}] = v.copy.state().ctime_ns;
      } catch (const std::system_error &) {
        names_deleted[{copy.id.device, copy.id.file}] = -1;
      }
    }
  }
}

} // namespace scan
