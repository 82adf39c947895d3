// The removal's deletion pass: a copy goes only while it equals its kept file.
#include "scan/remove.h"

#include "scan/position_table.h"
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
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace scan {

namespace {

// Device and file number of a file, as one hash.
struct FileHash {
  size_t operator()(const std::pair<std::uint64_t, std::uint64_t> &f) const {
    return std::hash<std::uint64_t>()(f.first * kSpread ^ f.second);
  }
};

// A warning of the pass, to its caller's hook or else to standard error.
void warn(const PassControl &control, const std::string &line) {
  if (control.warn)
    control.warn(base::sanitize_utf8(line));
  else
    warn_on_stderr(line);
}

// Held shared by each deletion from its move aside to its record, and for
// good by stop_deletions(), so that a process ending in a hurry never ends
// between the two.
std::shared_timed_mutex &deletions() {
  static std::shared_timed_mutex m;
  return m;
}
// Contents held only by an open handle, waiting to be written back.
std::atomic<int> waiting_write_backs{0};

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

// What became of one copy's turn.
enum class TurnEnd { deleted, kept };

// What every turn of a pass reads before it starts, and may set.
struct PassState {
  // The window is gone, or a content waits for room: no copy starts.
  std::atomic<bool> stop{false};
  // A content could not be written back at once: the pass ends in an error.
  std::atomic<bool> stalled{false};
  // The first group in the pass whose deletion failed: no later one starts,
  // the ones before it still go, whatever thread came first.
  std::atomic<size_t> failed_group{static_cast<size_t>(-1)};
};

// One copy's turn: compared with its kept file and, if nothing stands in the
// way, deleted at once by the same thread. Each step either goes on or ends
// the turn, saying why on standard error; what must stop the pass throws.
class Turn {
public:
  Turn(const platform::Folder &dir, const File &copy, const File &kept,
       const FileId &expected, const PassControl &control, PassState &pass)
      : dir_(dir), copy_(copy), kept_(kept), expected_(expected),
        control_(control), pass_(pass), name_(entry_name(dir, copy)) {}

  // `expected` is the copy's state as it must be: the listed one, but for
  // the status-change time where this pass deleted another name of it.
  TurnEnd run() {
    if (!open_both() || !compare())
      return keep();
    refuse_if_read_only();
    if (!unchanged_since_compared())
      return keep();
    const std::shared_lock<std::shared_timed_mutex> recording(deletions());
    if (!move_aside_and_delete())
      return TurnEnd::kept;
    return check_after_deletion();
  }
  // The status-change time the deletion left the file with, for its other
  // names; -1 when it cannot be known.
  std::int64_t ctime_left() const { return ctime_left_; }

private:
  TurnEnd keep() {
    if (!dir_.exists(name_))
      warn(control_, "skipped " + quoted(copy_.path()) + ": it is gone");
    else
      warn(control_, "kept " + quoted(copy_.path()) + ": " + why_);
    return TurnEnd::kept;
  }

  bool open_both() {
    Outcome<platform::ReadFile> copy = open_listed(dir_, copy_, expected_);
    if (!copy) {
      why_ = "it changed after its fingerprint was taken";
      return false;
    }
    copy_file_ = std::move(*copy);
    Outcome<platform::ReadFile> kept = open_listed(dir_, kept_, kept_.id);
    if (!kept) {
      why_ = "its original " + quoted(kept_.path()) + " is gone or changed";
      return false;
    }
    kept_file_ = std::move(*kept);
    return true;
  }

  bool compare() {
    const Outcome<bool> same = attempt(
        [&] { return same_content(copy_file_, kept_file_, expected_.size); });
    if (same && *same)
      return true;
    why_ = same ? "its content is no longer that of " + quoted(kept_.path())
                : same.failure().reason;
    return false;
  }

  void refuse_if_read_only() const {
    if (dir_.read_only(name_))
      throw std::runtime_error("cannot delete " + quoted(copy_.path()) +
                               ": the file is read-only");
  }

  // Asked of the file system itself: a cached answer may be a second old.
  bool kept_as_compared() const {
    try {
      const platform::Entry k = dir_.look(entry_name(dir_, kept_));
      return kept_file_.state(platform::Freshness::from_file_system)
                 .unchanged(kept_.id) &&
             k.regular && k.id.unchanged(kept_.id);
    } catch (const std::system_error &) {
      return false; // a file system that can no longer tell: as changed
    }
  }

  // The last look before the move: status-change time included, since an
  // edit that puts the modification time back shows only there.
  bool unchanged_since_compared() {
    try {
      if (copy_file_.state(platform::Freshness::from_file_system)
              .unchanged(expected_) &&
          kept_as_compared())
        return true;
    } catch (const std::system_error &) {
    }
    why_ = "it or its original changed after they were compared";
    return false;
  }

  // Once the copy is beyond anybody else's reach it must be the very file
  // compared. Its state is read again from the handle first: the move itself
  // gave it a new status-change time, and every later look is held to that.
  bool still_a_copy(const platform::Entry &e) {
    FileId now;
    try {
      now = copy_file_.state(platform::Freshness::from_file_system);
    } catch (const std::system_error &) {
      why_ = "its state can no longer be read";
      return false;
    }
    if (!now.unchanged_but_status(expected_) || !e.regular ||
        !e.id.unchanged(now)) {
      why_ = "another file took its name, or it changed";
      return false;
    }
    if (!kept_as_compared()) {
      why_ =
          "its original " + quoted(kept_.path()) + " changed, moved or is gone";
      return false;
    }
    after_move_ = now;
    was_link_ = e.link;
    return true;
  }

  bool move_aside_and_delete() {
    std::string back;
    const platform::Removal r = dir_.remove_checked(
        name_, [&](const platform::Entry &e) { return still_a_copy(e); },
        &back);
    switch (r) {
    case platform::Removal::removed:
      return true;
    case platform::Removal::gone:
      warn(control_, "skipped " + quoted(copy_.path()) + ": it is gone");
      return false;
    case platform::Removal::unsafe:
      warn(control_,
           "kept " + quoted(copy_.path()) +
               ": this file system cannot put a file back without risking to "
               "replace one that took its name, so nothing is deleted here");
      return false;
    case platform::Removal::kept:
      break;
    }
    const std::string moved_to =
        back.empty() || back == name_
            ? std::string()
            : " (it is back as " +
                  quoted(copy_.path() + back.substr(name_.size())) +
                  ", since a new file took its name)";
    warn(control_, "kept " + quoted(copy_.path()) + ": " + why_ + moved_to);
    return false;
  }

  // The last looks came a moment before the deletion. Both files unchanged
  // now as well, the kept one held the content all along and the copy held
  // nothing else. Otherwise the kept file may have been saved over in that
  // moment, or the copy written to through a handle of its own: the copy
  // may hold content that is nowhere else, and comes back from the handle
  // still open on it. A link held no content.
  TurnEnd check_after_deletion() {
    std::optional<FileId> left;
    try {
      left = copy_file_.state(platform::Freshness::from_file_system);
    } catch (const std::system_error &) {
    }
    ctime_left_ = left ? left->ctime_ns : -1;
    bool kept_still = false;
    try {
      kept_still = kept_as_compared();
    } catch (const std::system_error &) {
    }
    // Where the system cannot tell a deleted file's state (FUSE of libfuse
    // 2 answers ENOENT), the kept file's state alone decides.
    if (was_link_ ||
        (kept_still && (!left || left->unchanged_but_status(after_move_)))) {
      platform::close_in_background(std::move(copy_file_));
      return TurnEnd::deleted;
    }
    return write_back();
  }

  // The content comes back from the handle: into the folder, else where
  // there is room, else it waits, held open, and the pass stops.
  TurnEnd write_back() {
    ++waiting_write_backs;
    struct Done {
      ~Done() { --waiting_write_backs; }
    } done;
    const std::string changed = "it or its original " + quoted(kept_.path()) +
                                " changed as it was deleted";
    bool told = false;
    for (;;) {
      std::vector<std::string> unset;
      std::string failure;
      try {
        const std::string as = dir_.restore(name_, copy_file_, &unset);
        tell_unset(unset);
        warn(control_,
             "kept " + quoted(copy_.path()) + ": " + changed +
                 ", so it was put back" +
                 (as == name_ ? std::string()
                              : " as " + quoted(copy_.path() +
                                                as.substr(name_.size()))));
        return TurnEnd::kept;
      } catch (const std::system_error &e) {
        failure = e.what();
      }
      for (const std::string &place : control_.elsewhere) {
        unset.clear();
        try {
          const std::string at =
              dir_.restore_elsewhere(place, name_, copy_file_, &unset);
          tell_unset(unset);
          warn(control_, "moved " + quoted(copy_.path()) + ": " + changed +
                             ", and its folder had no room to take it back (" +
                             failure + "): its content is now in " +
                             quoted(at));
          return TurnEnd::deleted;
        } catch (const std::system_error &e) {
          failure += "; " + std::string(e.what());
        }
      }
      // Nowhere to put it: the handle stays open, the only holder of the
      // content, and no other copy starts.
      pass_.stop = true;
      pass_.stalled = true;
      if (!told)
        warn(control_,
             "cannot put " + quoted(copy_.path()) + " back anywhere (" +
                 failure +
                 "); its content is held open and written back as soon as "
                 "there is room. Make room, and do not end the program.");
      told = true;
      std::this_thread::sleep_for(control_.retry_every);
    }
  }

  void tell_unset(const std::vector<std::string> &unset) const {
    for (const std::string &part : unset)
      warn(control_, "put " + quoted(copy_.path()) + " back without " + part);
  }

  const platform::Folder &dir_;
  const File &copy_;
  const File &kept_;
  const FileId expected_;
  const PassControl &control_;
  PassState &pass_;
  const std::string name_;
  platform::ReadFile copy_file_, kept_file_;
  std::string why_;
  FileId after_move_;
  bool was_link_ = false;
  std::int64_t ctime_left_ = -1;
};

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

void stop_deletions() {
  // A content waiting for room is only in its handle: ending now would drop
  // it, so the wait for it has no end.
  if (waiting_write_backs > 0) {
    deletions().lock();
    return;
  }
  if (!deletions().try_lock_for(std::chrono::milliseconds(500)))
    warn_on_stderr("a deletion did not finish in time; the log may lack it");
}

void delete_copies(const Result &result, std::vector<size_t> *deleted,
                   const PassControl &control) {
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
  // that threads working ahead cannot pass it; each copy's turn looks again.
  std::optional<size_t> read_only;
  for (auto *round : {&links, &files}) {
    for (size_t g = 0; g < round->size() && !read_only; ++g) {
      std::vector<size_t> &group = (*round)[g];
      for (size_t n = 0; n < group.size(); ++n) {
        const File &copy = result.files[result.copies[group[n]].index];
        if (!dir.read_only(entry_name(dir, copy)))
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
  PassState state;
  std::exception_ptr error; // of the first failed group, under m
  const auto gone = [&](size_t i) {
    if (control.gone)
      control.gone(i);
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
      if (state.stop || g > state.failed_group)
        return;
      for (size_t i : groups[g]) {
        if (state.stop)
          return;
        const File &copy = result.files[result.copies[i].index];
        FileId expected = copy.id;
        if (name_deleted)
          expected.ctime_ns = ctime_left;
        try {
          Turn turn(dir, copy, result.files[result.copies[i].kept], expected,
                    control, state);
          if (turn.run() != TurnEnd::deleted)
            continue;
          ctime_left = turn.ctime_left();
        } catch (...) {
          const std::lock_guard<std::mutex> lock(m);
          if (g < state.failed_group) {
            error = std::current_exception();
            state.failed_group = g;
          }
          return;
        }
        gone(i);
        name_deleted = true;
      }
    });
  };
  const auto pass = [&] {
    run(links);
    if (state.failed_group == static_cast<size_t>(-1))
      run(files);
  };
  bool window_gone = false;
  if (control.service) {
    run_while_servicing(pass, [&] {
      if (!window_gone && !control.service())
        window_gone = state.stop = true;
      return true;
    });
  } else {
    pass();
  }
  for (const std::string &line : dir.end_removals())
    warn(control, line);
  if (error)
    std::rethrow_exception(error);
  if (state.stalled)
    throw std::runtime_error("the removal stopped, since a copy could not be "
                             "put back at once (see above)");
  if (read_only && !window_gone)
    throw std::runtime_error(
        "cannot delete " +
        quoted(result.files[result.copies[*read_only].index].path()) +
        ": the file is read-only");
}

} // namespace scan
