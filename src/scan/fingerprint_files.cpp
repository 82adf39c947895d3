// The executors of the read plan's units: a file alone, small files each
// whole and digested together, a group in turn or with helpers, groups in
// step.
#include "scan/fingerprint_files.h"

#include "scan/digest.h"
#include "scan/read.h"
#include "scan/threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace scan {

namespace {

// Reads `f`, the listed `file`, from its start to its listed size, each piece
// into `into(bytes read so far)` (room for kReadSize + 1 bytes, or for what
// is left and one more) and then handed to `took`. Never past the listed
// size: a file that grows as it is read (a link to a device, a log being
// written) would otherwise keep us reading for ever. The last request asks
// one byte more than is left, even when what is left fills a whole read,
// which tells a longer file at once; a plain read that comes back short of
// it is the end. One from the page cache alone may come back short
// anywhere, so then a last plain read makes sure.
template <class Into, class Took>
std::optional<Failure> read_listed(platform::ReadFile &f, const File &file,
                                   concurrency::ReadsAtOnce *limit,
                                   const std::atomic<bool> *cancel, Into into,
                                   Took took) {
  uint64_t left = file.id.size;
  size_t n = 0;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw Cancelled("a fingerprint was cancelled");
    const size_t want =
        left <= kReadSize ? static_cast<size_t>(left) + 1 : kReadSize;
    unsigned char *block = into(file.id.size - left);
    const Outcome<size_t> got =
        attempt([&] { return read_block(f, block, want, limit); });
    if (!got)
      return got.failure();
    n = *got;
    if (n > left)
      return changed(file); // longer than listed
    took(block, n);
    left -= n;
    if (left == 0)
      break;
    if (n == 0)
      return changed(file); // shorter than listed
  }
  if (limit && n > 0) {
    unsigned char extra;
    const Outcome<size_t> more = attempt([&] { return f.read(&extra, 1); });
    if (!more)
      return more.failure();
    if (*more != 0)
      return changed(file);
  }
  return std::nullopt;
}

} // namespace

Outcome<Fingerprint> fingerprint(const platform::Folder &folder,
                                 const File &file,
                                 concurrency::ReadsAtOnce *limit,
                                 const std::atomic<bool> *cancel) {
  Outcome<platform::ReadFile> f = open_listed(folder, file);
  if (!f)
    return f.failure();
  const StateLease lease;
  DigestState &state = *lease;
  Digest &digest = state.digest;
  digest.reset();
  unsigned char *block = state.buf.get();
  if (const std::optional<Failure> failed = read_listed(
          *f, file, limit, cancel, [&](uint64_t) { return block; },
          [&](const unsigned char *piece, size_t n) { digest.add(piece, n); }))
    return *failed;
  return digest.finish();
}

std::vector<Fingerprint> fingerprints_apart(const platform::Folder &folder,
                                            const std::vector<File> &files,
                                            const std::vector<size_t> &members,
                                            concurrency::ReadsAtOnce *limit,
                                            const std::atomic<bool> *cancel) {
  const StateLease lease;
  std::vector<unsigned char> &whole = (*lease).many;
  std::vector<size_t> at(members.size());
  size_t room = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    at[i] = room;
    room += static_cast<size_t>(files[members[i]].id.size) + 1;
  }
  if (whole.size() < room)
    whole.resize(room);
  std::vector<const unsigned char *> data;
  std::vector<size_t> size, of;
  for (size_t i = 0; i < members.size(); ++i) {
    const File &file = files[members[i]];
    Outcome<platform::ReadFile> f = open_listed(folder, file);
    if (!f)
      continue;
    unsigned char *mine = whole.data() + at[i];
    if (read_listed(
            *f, file, limit, cancel, [&](uint64_t done) { return mine + done; },
            [](const unsigned char *, size_t) {}))
      continue;
    data.push_back(mine);
    size.push_back(static_cast<size_t>(file.id.size));
    of.push_back(i);
  }
  std::vector<Fingerprint> digests(data.size()), out(members.size());
  digest_each(data.data(), size.data(), data.size(), digests.data());
  for (size_t j = 0; j < of.size(); ++j)
    out[of[j]] = digests[j];
  return out;
}

namespace {

// All files of a group on one thread, a block of each at a time. Files that
// have been equal so far share a content and its digest; when a block tells
// some apart, they go on as a content of their own, from a copy of the
// digest as it stood before that block. The digests of a block are left to
// the caller, which may take them together with other groups'. A whole
// group (fingerprints_side_by_side()) has no digests, and a file alone in
// its content is read no further.
class GroupOnOneThread {
public:
  // A block's bytes for one content's digest.
  struct Add {
    Digest *digest;
    const unsigned char *data;
  };

  GroupOnOneThread(const platform::Folder &folder,
                   const std::vector<File> &files,
                   const std::vector<size_t> &members,
                   concurrency::ReadsAtOnce *limit,
                   const std::atomic<bool> *cancel, bool whole)
      : members_(members), limit_(limit), cancel_(cancel), whole_(whole),
        m_(members.size()), in_(m_), alive_(m_, kFailed), buf_(m_),
        content_of_(m_, 0), left_(files[members[0]].id.size) {
    for (size_t i = 0; i < m_; ++i) {
      Outcome<platform::ReadFile> f = open_listed(folder, files[members[i]]);
      if (!f)
        continue;
      in_[i] = std::move(*f);
      alive_[i] = kReading;
      ++reading_;
    }
    // Files of a few bytes are read side by side too, a group of them to a
    // thread at once.
    const auto room = static_cast<size_t>(
        std::clamp<uint64_t>(left_, 1, static_cast<uint64_t>(kReadSize)));
    for (auto &b : buf_)
      b.reset(new unsigned char[room]);
    contents_.emplace_back(whole_ ? nullptr : new Digest);
  }

  // Reads and compares the next block of every file still going, leaving
  // what is to be digested in adds(), each of length(); false once the
  // files are read to their listed size.
  bool next() {
    adds_.clear();
    if (left_ == 0 || reading_ == 0)
      return false;
    if (cancel_ && cancel_->load(std::memory_order_relaxed))
      throw Cancelled("fingerprints cancelled");
    want_ = static_cast<size_t>(std::min<uint64_t>(kReadSize, left_));
    for (size_t i = 0; i < m_; ++i) {
      if (alive_[i] != kReading)
        continue;
      const Outcome<size_t> got = attempt(
          [&] { return read_full(in_[i], buf_[i].get(), want_, limit_); });
      if (!got || *got != want_)
        drop(i, kFailed); // unreadable, or shorter than listed
    }
    const size_t contents_now = contents_.size();
    for (size_t c = 0; c < contents_now; ++c) {
      size_t leader = m_;
      for (size_t i = 0; i < m_ && leader == m_; ++i)
        if (alive_[i] == kReading && content_of_[i] == c)
          leader = i;
      if (leader == m_)
        continue;
      std::vector<size_t> apart;
      for (size_t i = leader + 1; i < m_; ++i)
        if (alive_[i] == kReading && content_of_[i] == c &&
            std::memcmp(buf_[i].get(), buf_[leader].get(), want_) != 0)
          apart.push_back(i);
      while (!apart.empty()) {
        const size_t first = apart.front();
        const size_t nc = contents_.size();
        contents_.emplace_back(whole_ ? nullptr : new Digest);
        if (!whole_) {
          contents_[nc]->copy_from(*contents_[c]); // c's block is added later
          adds_.push_back({contents_[nc].get(), buf_[first].get()});
        }
        std::vector<size_t> rest;
        for (size_t i : apart) {
          if (i == first ||
              std::memcmp(buf_[i].get(), buf_[first].get(), want_) == 0)
            content_of_[i] = nc;
          else
            rest.push_back(i);
        }
        apart.swap(rest);
      }
      if (!whole_)
        adds_.push_back({contents_[c].get(), buf_[leader].get()});
    }
    left_ -= want_;
    if (whole_)
      set_alone_aside();
    return true;
  }

  const std::vector<Add> &adds() const { return adds_; }
  size_t length() const { return want_; }

  // Once next() says the files are read: each one's fingerprint, nothing for
  // one that failed, turned out shorter, or goes on past its listed size.
  std::vector<Fingerprint> finish() {
    for (size_t i = 0; i < m_; ++i) {
      if (alive_[i] != kReading)
        continue;
      unsigned char extra;
      const Outcome<size_t> got =
          attempt([&] { return in_[i].read(&extra, 1); });
      if (!got || *got != 0)
        drop(i, kFailed);
    }
    std::vector<Fingerprint> digests(contents_.size());
    std::vector<char> used(contents_.size(), 0);
    for (size_t i = 0; i < m_; ++i)
      if (alive_[i] == kReading && !used[content_of_[i]]) {
        used[content_of_[i]] = 1;
        digests[content_of_[i]] = whole_ ? Fingerprint::same_as(members_[i])
                                         : contents_[content_of_[i]]->finish();
      }
    std::vector<Fingerprint> out(m_);
    for (size_t i = 0; i < m_; ++i)
      if (alive_[i] == kReading)
        out[i] = digests[content_of_[i]];
      else if (alive_[i] == kAlone)
        out[i] = Fingerprint::same_as(members_[i]);
    return out;
  }

private:
  // What becomes of each file: read on, failed (or changed), or known to
  // hold a content of its own.
  enum : char { kFailed, kReading, kAlone };

  void drop(size_t i, char why) {
    alive_[i] = why;
    --reading_;
    // Closed at once: a set in step may hold kInStepFiles of them open.
    in_[i] = platform::ReadFile();
  }

  // A file that parted from all the others is read no further: nothing in
  // the rest of its bytes can give it a partner.
  void set_alone_aside() {
    std::vector<size_t> count(contents_.size(), 0), last(contents_.size());
    for (size_t i = 0; i < m_; ++i)
      if (alive_[i] == kReading) {
        ++count[content_of_[i]];
        last[content_of_[i]] = i;
      }
    for (size_t c = 0; c < contents_.size(); ++c)
      if (count[c] == 1)
        drop(last[c], kAlone);
  }

  const std::vector<size_t> &members_;
  concurrency::ReadsAtOnce *const limit_;
  const std::atomic<bool> *const cancel_;
  const bool whole_;
  const size_t m_;
  std::vector<platform::ReadFile> in_;
  std::vector<char> alive_;
  size_t reading_ = 0;
  std::vector<std::unique_ptr<unsigned char[]>> buf_;
  std::vector<size_t> content_of_;
  std::vector<std::unique_ptr<Digest>> contents_;
  uint64_t left_;
  size_t want_ = 0;
  std::vector<Add> adds_;
};

std::vector<Fingerprint> group_on_one_thread(const platform::Folder &folder,
                                             const std::vector<File> &files,
                                             const std::vector<size_t> &members,
                                             concurrency::ReadsAtOnce *limit,
                                             const std::atomic<bool> *cancel,
                                             bool whole) {
  return std::move(fingerprints_in_step(folder, files, {members}, limit, cancel,
                                        {static_cast<char>(whole)})[0]);
}

// The first file of the group is digested on this thread from a ring of
// its pieces, which the first helper reads in; each helper compares its share
// of the other files with those very pieces, so that no file gets a digest of
// bytes other than its own. Nothing but the digest is left on this thread,
// and no one waits for another unless a whole ring ahead. A file that parts
// from the first is done again afterwards with the others that part, in
// turn: a group that agrees past its size and both end blocks rarely holds
// one. A whole group has no digest: the helpers only compare. Returns
// nothing when the first file cannot be read as listed, or no helper starts,
// for the caller to do the group in turn.
class GroupWithHelpers {
public:
  GroupWithHelpers(const platform::Folder &folder,
                   const std::vector<File> &files,
                   const std::vector<size_t> &members,
                   concurrency::ReadsAtOnce *limit,
                   const std::atomic<bool> *cancel, bool whole)
      : folder_(folder), files_(files), members_(members), limit_(limit),
        cancel_(cancel), whole_(whole), m_(members.size()),
        size_(files[members[0]].id.size),
        piece_(static_cast<size_t>(std::min<uint64_t>(kRingPiece, size_))),
        pieces_((size_ + piece_ - 1) / piece_), in_(m_), state_(m_, kLive) {
    for (size_t k = 0; k < kRingPieces; ++k)
      ring_.emplace_back(piece_);
  }

  std::optional<std::vector<Fingerprint>> run(unsigned helpers) {
    for (size_t i = 0; i < m_; ++i) {
      Outcome<platform::ReadFile> f = open_listed(folder_, files_[members_[i]]);
      if (f)
        in_[i] = std::move(*f);
      else if (i == 0)
        return std::nullopt;
      else
        state_[i] = kFailed;
    }
    helpers = std::min<unsigned>(helpers, static_cast<unsigned>(m_ - 1));
    done_ = std::make_unique<Count[]>(helpers);
    Count go;
    std::atomic<unsigned> next{0};
    std::vector<JoinHandle> threads = start_threads(helpers, [&] {
      const unsigned h = next++;
      go.wait_for(1);
      help(h);
    });
    helpers_ = static_cast<unsigned>(threads.size());
    for (unsigned h = helpers_; h < helpers; ++h)
      done_[h].store(kStopped); // never started: no one to wait for
    go.store(1);
    if (helpers_ == 0)
      return std::nullopt;
    try {
      for (uint64_t p = 0; p < pieces_; ++p) {
        if (cancel_ && cancel_->load(std::memory_order_relaxed))
          stop();
        filled_.wait_for(p + 1);
        if (stopped_.load(std::memory_order_acquire))
          break;
        if (!whole_)
          digest_.add(ring_[p % kRingPieces].get(), length(p));
        digested_.store(p + 1);
      }
    } catch (...) {
      stop();
      for (JoinHandle &t : threads)
        t.join();
      throw;
    }
    for (JoinHandle &t : threads)
      t.join();
    if (error_)
      std::rethrow_exception(error_);
    if (cancel_ && cancel_->load(std::memory_order_relaxed))
      throw Cancelled("fingerprints cancelled");
    if (first_failed_ || !ends_where_listed(0))
      return std::nullopt;
    std::vector<Fingerprint> out(m_);
    out[0] = whole_ ? Fingerprint::same_as(members_[0]) : digest_.finish();
    std::vector<size_t> apart, apart_at;
    for (size_t i = 1; i < m_; ++i) {
      if (state_[i] == kLive && ends_where_listed(i))
        out[i] = out[0];
      else if (state_[i] == kApart) {
        apart.push_back(members_[i]);
        apart_at.push_back(i);
      }
    }
    if (!apart.empty()) {
      in_.clear(); // their descriptors, before a second round opens more
      const std::vector<Fingerprint> again =
          group_on_one_thread(folder_, files_, apart, limit_, cancel_, whole_);
      for (size_t j = 0; j < apart.size(); ++j)
        out[apart_at[j]] = again[j];
    }
    return out;
  }

private:
  static constexpr uint64_t kStopped = ~uint64_t{0};
  enum : char { kLive, kApart, kFailed };

  // Ends every wait at once.
  void stop() {
    stopped_.store(true, std::memory_order_release);
    filled_.store(kStopped);
    digested_.store(kStopped);
  }

  size_t length(uint64_t p) const {
    return static_cast<size_t>(std::min<uint64_t>(piece_, size_ - p * piece_));
  }

  bool ends_where_listed(size_t i) {
    unsigned char extra;
    const Outcome<size_t> got = attempt([&] { return in_[i].read(&extra, 1); });
    return got && *got == 0;
  }

  // Reads piece p of file i into `buf`; whether it came whole.
  bool read_piece(size_t i, unsigned char *buf, uint64_t p) {
    const Outcome<size_t> got =
        attempt([&] { return read_full(in_[i], buf, length(p), limit_); });
    return got && *got == length(p); // else unreadable, or shorter than listed
  }

  // Helper h compares files 1 + h, 1 + h + helpers_ and so on with the
  // first, piece by piece; helper 0 also reads the first into the ring, once
  // everyone is done with what its slot held.
  void help(unsigned h) {
    if (h >= helpers_)
      return; // its files went to those started
    std::vector<ReadBuffer> mine;
    std::vector<size_t> files;
    for (size_t i = 1 + h; i < m_; i += helpers_)
      if (state_[i] == kLive) {
        files.push_back(i);
        mine.emplace_back(piece_);
      }
    try {
      for (uint64_t p = 0; p < pieces_; ++p) {
        if (h == 0) {
          if (p >= kRingPieces) {
            digested_.wait_for(p - kRingPieces + 1);
            for (unsigned o = 1; o < helpers_; ++o)
              done_[o].wait_for(p - kRingPieces + 1);
          }
          if (stopped_.load(std::memory_order_acquire))
            break;
          if (!read_piece(0, ring_[p % kRingPieces].get(), p)) {
            first_failed_ = true;
            stop();
            break;
          }
          filled_.store(p + 1);
        } else {
          filled_.wait_for(p + 1);
          if (stopped_.load(std::memory_order_acquire))
            break;
        }
        const unsigned char *slot = ring_[p % kRingPieces].get();
        for (size_t j = 0; j < files.size(); ++j) {
          char &state = state_[files[j]];
          if (state == kLive)
            state = !read_piece(files[j], mine[j].get(), p)            ? kFailed
                    : std::memcmp(mine[j].get(), slot, length(p)) == 0 ? kLive
                                                                       : kApart;
        }
        done_[h].store(p + 1);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(error_mutex_);
      if (!error_)
        error_ = std::current_exception();
      stop();
    }
    done_[h].store(kStopped);
  }

  const platform::Folder &folder_;
  const std::vector<File> &files_;
  const std::vector<size_t> &members_;
  concurrency::ReadsAtOnce *const limit_;
  const std::atomic<bool> *const cancel_;
  const bool whole_;
  const size_t m_;
  const uint64_t size_;
  const size_t piece_;
  const uint64_t pieces_;
  std::vector<platform::ReadFile> in_; // in_[i]: one thread's at a time
  // state_[i]: written by i's helper as it compares, read once it is joined.
  std::vector<char> state_;
  std::vector<ReadBuffer> ring_;
  Digest digest_;
  unsigned helpers_ = 0; // started; set before any helper works
  // Pieces of the first file in the ring (helper 0), digested (this
  // thread), and compared by each helper: slot p % kRingPieces is free for
  // piece p once all are past p - kRingPieces. Each ends at kStopped when the
  // work stops.
  Count filled_;
  Count digested_;
  std::unique_ptr<Count[]> done_;
  std::atomic<bool> stopped_{false};
  bool first_failed_ = false; // by helper 0; read once it is joined
  std::mutex error_mutex_;
  std::exception_ptr error_; // a lack of descriptors or memory: stops all
};

} // namespace

std::vector<Fingerprint> fingerprints_side_by_side(
    const platform::Folder &folder, const std::vector<File> &files,
    const std::vector<size_t> &members, concurrency::ReadsAtOnce *limit,
    const std::atomic<bool> *cancel, unsigned helpers, bool whole) {
  if (helpers > 0 && members.size() > 1 && files[members[0]].id.size > 0) {
    std::optional<std::vector<Fingerprint>> got =
        GroupWithHelpers(folder, files, members, limit, cancel, whole)
            .run(helpers);
    if (got)
      return *got;
  }
  return group_on_one_thread(folder, files, members, limit, cancel, whole);
}

std::vector<std::vector<Fingerprint>> fingerprints_in_step(
    const platform::Folder &folder, const std::vector<File> &files,
    const std::vector<std::vector<size_t>> &groups,
    concurrency::ReadsAtOnce *limit, const std::atomic<bool> *cancel,
    const std::vector<char> &whole) {
  std::vector<std::unique_ptr<GroupOnOneThread>> g;
  for (size_t i = 0; i < groups.size(); ++i)
    g.push_back(std::make_unique<GroupOnOneThread>(
        folder, files, groups[i], limit, cancel, i < whole.size() && whole[i]));
  std::vector<char> more(g.size());
  for (size_t i = 0; i < g.size(); ++i)
    more[i] = g[i]->next();
  std::vector<Digest *> digests;
  std::vector<const unsigned char *> data;
  std::vector<size_t> lengths;
  for (;;) {
    digests.clear();
    data.clear();
    lengths.clear();
    for (size_t i = 0; i < g.size(); ++i)
      if (more[i])
        for (const GroupOnOneThread::Add &add : g[i]->adds()) {
          digests.push_back(add.digest);
          data.push_back(add.data);
          lengths.push_back(g[i]->length());
        }
    if (digests.empty() &&
        std::none_of(more.begin(), more.end(), [](char m) { return m; }))
      break;
    if (!digests.empty())
      add_many(digests.data(), data.data(), lengths.data(), digests.size());
    for (size_t i = 0; i < g.size(); ++i)
      more[i] = more[i] && g[i]->next();
  }
  std::vector<std::vector<Fingerprint>> out;
  for (const auto &group : g)
    out.push_back(group->finish());
  return out;
}

} // namespace scan
