// The removal's deletion pass: a copy goes only while it equals its kept file.
#include "scan/remove.h"

#include "scan/read.h"
#include "scan/threads.h"

#include "base/utf8.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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

// Deleting a file mostly waits on the system, which frees its blocks and, on a
// disk told of every freed block, waits for the disk's answer: more deletions
// under way than processors let those waits overlap.
constexpr unsigned kDeletionsAtOnce = 8;

void warn(const std::string &line) {
  platform::write_stderr("dedupe: " + base::sanitize_utf8(line) + "\n");
}

} // namespace

namespace {

// Buffers for comparisons, lent a pair at a time and kept for the next: a
// fresh megabyte for each copy costs more in page faults than the reading of
// a small file.
class CompareBuffers {
public:
  CompareBuffers() {
    const std::lock_guard<std::mutex> lock(mutex());
    if (spare().empty()) {
      pair_ = std::make_unique<Pair>();
    } else {
      pair_ = std::move(spare().back());
      spare().pop_back();
    }
  }
  ~CompareBuffers() {
    const std::lock_guard<std::mutex> lock(mutex());
    spare().push_back(std::move(pair_));
  }
  CompareBuffers(const CompareBuffers &) = delete;
  CompareBuffers &operator=(const CompareBuffers &) = delete;
  char *x() const { return pair_->x.chars(); }
  char *y() const { return pair_->y.chars(); }

private:
  struct Pair {
    ReadBuffer x{kCompareBlock + 1}, y{kCompareBlock + 1};
  };
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::unique_ptr<Pair>> &spare() {
    static std::vector<std::unique_ptr<Pair>> pairs;
    return pairs;
  }
  std::unique_ptr<Pair> pair_;
};

} // namespace

bool same_content(platform::ReadFile &a, platform::ReadFile &b, uint64_t size) {
  const CompareBuffers buffers;
  char *const x = buffers.x(), *const y = buffers.y();
  uint64_t left = size;
  for (;;) {
    // The last request asks one byte more than is left, even when what is
    // left fills a whole block: a file longer than listed shows at once.
    const size_t want =
        left <= kCompareBlock ? static_cast<size_t>(left) + 1 : kCompareBlock;
    const size_t n = read_full(a, x, want, nullptr);
    const size_t m = read_full(b, y, want, nullptr);
    if (n != m || n > left || std::memcmp(x, y, n) != 0)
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
  std::exception_ptr error; // a failure that must stop the pass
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
    // Nothing may have moved while the bytes were read.
    const FileId copy_after = v.copy.state();
    const FileId kept_after = v.kept.state();
    if (!v.same)
      v.why = "its content is no longer that of '" + kept.path() + "'";
    else if (!copy_after.unchanged(expected) ||
             !kept_after.unchanged(kept.id)) {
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

// One copy's turn: compared with its kept file and, if the pass may delete
// it, deleted at once by the same thread, so that no verdict waits. `expected`
// is the copy's state as it must be (see judge). Returns whether it went,
// and then in `ctime_left` the status-change time its deletion left the file
// (-1 when that cannot be known); throws what must stop the pass.
bool delete_one(const platform::Folder &dir, const File &copy, const File &kept,
                const FileId &expected, std::int64_t &ctime_left) {
  const std::string name = entry_name(dir, copy);
  Verdict v = judge(dir, copy, expected, kept);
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
    return false;
  }
  std::string why;
  const auto kept_as_compared = [&] {
    const platform::Entry k = dir.examine(entry_name(dir, kept));
    return v.kept.state().unchanged(kept.id) && k.regular &&
           k.id.unchanged(kept.id);
  };
  bool was_link = false;
  // Asked once the entry can no longer be swapped: it must be the very file
  // compared, unchanged but for the status-change time that moving it gives
  // it, and the kept file must still be under its own name as compared.
  const auto still_a_copy = [&](const platform::Entry &e) {
    const FileId now = v.copy.state();
    if (!e.regular || !e.id.same_file(now) || e.id.size != expected.size ||
        e.id.mtime_ns != expected.mtime_ns || now.size != expected.size ||
        now.mtime_ns != expected.mtime_ns) {
      why = "another file took its name, or it changed";
      return false;
    }
    if (!kept_as_compared()) {
      why = "its original '" + kept.path() + "' changed, moved or is gone";
      return false;
    }
    was_link = e.link;
    return true;
  };
  switch (dir.remove_checked(name, still_a_copy)) {
  case platform::Removal::gone:
    warn("skipped '" + copy.path() + "': it is gone");
    return false;
  case platform::Removal::kept:
    warn("kept '" + copy.path() + "': " + why);
    return false;
  case platform::Removal::removed:
    break;
  }
  // The last looks came a moment before the deletion. Both files unchanged
  // now as well, the kept one held the content all along and the copy held
  // nothing else. Otherwise the kept file may have been saved over in that
  // moment, or the copy written to through a handle of its own: the copy may
  // have held content that is nowhere else, and comes back from the handle
  // still open on it. A link held no content. Its handle also tells the
  // status-change time the deletion left.
  std::optional<FileId> left;
  try {
    left = v.copy.state();
  } catch (const std::system_error &) {
  }
  ctime_left = left ? left->ctime_ns : -1;
  bool kept_still = false;
  try {
    kept_still = kept_as_compared();
  } catch (const std::system_error &) {
  }
  if (!was_link &&
      (!kept_still || (left && !left->unchanged_but_status(expected)))) {
    std::string back;
    try {
      back = dir.restore(name, std::move(v.copy));
    } catch (const std::system_error &e) {
      throw std::runtime_error("deleted '" + copy.path() + "' as it or its " +
                               "original '" + kept.path() + "' changed, and " +
                               e.what());
    }
    warn("kept '" + copy.path() + "': it or its original '" + kept.path() +
         "' changed as it was deleted, so it was put back" +
         (back == name
              ? std::string()
              : " as '" + copy.path() + back.substr(name.size()) + "'"));
    return false;
  }
  platform::close_in_background(std::move(v.copy));
  return true;
}

// Puts the links of one file (copies at `group`) in an order where each
// comes before every link of the group it leads through, in listing order
// otherwise. Only a link to a name of the folder itself can lead through
// another; a path leads elsewhere.
void order_by_chain(const platform::Folder &dir, const Result &result,
                    std::vector<size_t> &group) {
  std::unordered_map<std::string, size_t> at;
  for (size_t j = 0; j < group.size(); ++j)
    at.emplace(result.files[result.copies[group[j]].index].name.str(), j);
  std::vector<size_t> next(group.size(), group.size());
  for (size_t j = 0; j < group.size(); ++j) {
    const std::optional<std::string> text = dir.link_text(
        entry_name(dir, result.files[result.copies[group[j]].index]));
    if (!text || text->find('/') != std::string::npos)
      continue;
    const auto it = at.find(*text);
    if (it != at.end() && it->second != j)
      next[j] = it->second;
  }
  // The links it leads through, bounded: a loop leads to no file, so none
  // is in a group, but names change under us.
  std::vector<size_t> depth(group.size(), 0);
  for (size_t j = 0; j < group.size(); ++j)
    for (size_t k = next[j]; k < group.size() && depth[j] < group.size();
         k = next[k])
      ++depth[j];
  std::vector<size_t> order(group.size());
  for (size_t j = 0; j < order.size(); ++j)
    order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return depth[a] > depth[b]; });
  std::vector<size_t> sorted;
  for (size_t j : order)
    sorted.push_back(group[j]);
  group.swap(sorted);
}

} // namespace

void delete_copies(const Result &result, std::vector<size_t> *deleted) {
  const platform::Folder here;
  const platform::Folder &dir = result.folder ? *result.folder : here;
  // The pass's work in groups that a reader thread takes whole, each copy
  // compared and deleted at once. Links among the copies go first, in a round
  // of their own: deleting the file a link points to would leave the link
  // dangling, no longer the file that was fingerprinted, and so kept although
  // it is listed as a copy. The other names of one file go together, in
  // listing order, on one thread: deleting one moves the status-change time
  // of the others, which then must show that time and nothing else new.
  // Links to one file go in turn too, each before the links it leads
  // through: one whose next link went would lead nowhere, and stay.
  std::vector<std::vector<size_t>> links, files;
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, size_t, FileHash>
      group_of, link_group_of;
  for (size_t i = 0; i < result.copies.size(); ++i) {
    const File &copy = result.files[result.copies[i].index];
    const bool link = dir.is_link(entry_name(dir, copy));
    auto &rounds = link ? links : files;
    const auto [at, is_new] =
        (link ? link_group_of : group_of)
            .try_emplace({copy.id.device, copy.id.file}, rounds.size());
    if (is_new)
      rounds.emplace_back();
    rounds[at->second].push_back(i);
  }
  group_of = {};
  link_group_of = {};
  for (std::vector<size_t> &group : links)
    if (group.size() > 1)
      order_by_chain(dir, result, group);
  // A copy without write permission stops the pass where it stands in it:
  // those before it go, it and those after it stay. Looked for first, so
  // that threads working ahead cannot pass it.
  std::optional<size_t> read_only;
  for (auto *round : {&links, &files}) {
    for (size_t g = 0; g < round->size() && !read_only; ++g) {
      std::vector<size_t> &group = (*round)[g];
      for (size_t n = 0; n < group.size(); ++n) {
        const File &copy = result.files[result.copies[group[n]].index];
        // The folder's own look, not a turn of the copy: a folder that acts
        // at each copy's turn (a test's) acts there, not here.
        if (!dir.platform::Folder::read_only(entry_name(dir, copy)))
          continue;
        read_only = group[n];
        group.resize(n);
        round->resize(g + 1);
        if (round == &links)
          files.clear();
        break;
      }
    }
  }
  std::mutex m;
  // A copy that cannot be deleted stops the pass: no copy after it starts,
  // those under way on other threads finish.
  std::atomic<bool> stop{false};
  // The first group in the pass whose deletion failed, and the failure:
  // written under m, read by every thread before it starts a group.
  std::atomic<size_t> failed_group{static_cast<size_t>(-1)};
  std::exception_ptr error;
  const auto gone = [&](size_t i) {
    if (!deleted)
      return;
    const std::lock_guard<std::mutex> lock(m);
    deleted->push_back(i);
  };
  const unsigned threads =
      std::max(platform::reader_threads(), kDeletionsAtOnce);
  const auto run = [&](const std::vector<std::vector<size_t>> &groups) {
    parallel_for(groups.size(), threads, [&](size_t g) {
      // Once a name of the file went, the others must show the
      // status-change time that left, and nothing else new.
      std::int64_t ctime_left = 0;
      bool name_deleted = false;
      // A failure stops the pass for the copies after it; those before it
      // in the pass still go, whatever thread came first.
      if (g > failed_group)
        return;
      for (size_t i : groups[g]) {
        const File &copy = result.files[result.copies[i].index];
        FileId expected = copy.id;
        if (name_deleted)
          expected.ctime_ns = ctime_left;
        std::int64_t left = 0;
        bool went = false;
        try {
          went = delete_one(dir, copy, result.files[result.copies[i].kept],
                            expected, left);
        } catch (...) {
          // Of the copies that failed at once, the report names the one
          // first in the pass, whichever thread got there first.
          const std::lock_guard<std::mutex> lock(m);
          stop = true;
          if (g < failed_group) {
            error = std::current_exception();
            failed_group = g;
          }
          return;
        }
        if (!went)
          continue;
        gone(i);
        name_deleted = true;
        ctime_left = left;
      }
    });
  };
  run(links);
  if (!stop)
    run(files);
  if (error)
    std::rethrow_exception(error);
  if (read_only)
    throw std::runtime_error(
        "cannot delete '" +
        base::sanitize_utf8(
            result.files[result.copies[*read_only].index].path()) +
        "': the file is read-only");
}

} // namespace scan
