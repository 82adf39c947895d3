// Reading a listed file's fingerprint, alone or side by side with others.
#include "scan/fingerprinting.h"

#include "scan/digest.h"
#include "scan/read.h"
#include "scan/threads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace scan {

Fingerprint fingerprint(const platform::Folder &folder, const File &file,
                        DiskQueue *queue, const std::atomic<bool> *cancel) {
  platform::ReadFile f = open_listed(folder, file);
  const StateLease lease;
  DigestState &state = *lease;
  Digest &digest = state.digest;
  digest.reset();
  unsigned char *block = state.buf.get();
  uint64_t left = file.id.size;
  // Never past the listed size: a file that grows as it is read (a link to a
  // device, a log being written) would otherwise keep us reading for ever.
  // The last request asks one byte more than is left, even when what is left
  // fills a whole read, which tells a longer file at once; a plain read that
  // comes back short of it is the end. One from the page cache alone may come
  // back short anywhere, so then a last plain read makes sure.
  size_t want = 0, n = 0;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw std::runtime_error("a fingerprint was cancelled");
    want = left <= kReadSize ? static_cast<size_t>(left) + 1 : kReadSize;
    n = read_block(f, block, want, queue);
    if (n > left)
      throw_changed(file); // longer than listed
    digest.add(block, n);
    left -= n;
    if (left == 0)
      break;
    if (n == 0)
      throw_changed(file); // shorter than listed
  }
  if (queue && n > 0 && f.read(block, 1) != 0)
    throw_changed(file);
  return digest.finish();
}

namespace {

// All files of the group on this thread, a block of each at a time.
std::vector<Fingerprint> in_turn(const platform::Folder &folder,
                                 const std::vector<File> &files,
                                 const std::vector<size_t> &members,
                                 DiskQueue *queue,
                                 const std::atomic<bool> *cancel) {
  const size_t m = members.size();
  std::vector<Fingerprint> out(m);
  std::vector<platform::ReadFile> in(m);
  std::vector<char> alive(m, 0);
  for (size_t i = 0; i < m; ++i) {
    try {
      in[i] = open_listed(folder, files[members[i]]);
      alive[i] = 1;
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
    }
  }
  std::vector<std::unique_ptr<unsigned char[]>> buf(m);
  for (auto &b : buf)
    b.reset(new unsigned char[kReadSize]);
  // Files that have been equal so far share a content and its digest; when
  // a block tells some apart, they go on as a content of their own, from a
  // copy of the digest as it stood before that block.
  std::vector<size_t> content_of(m, 0);
  std::vector<std::unique_ptr<Digest>> contents;
  contents.emplace_back(new Digest);
  uint64_t left = files[members[0]].id.size;
  while (left > 0) {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw std::runtime_error("fingerprints cancelled");
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kReadSize, left));
    for (size_t i = 0; i < m; ++i) {
      if (!alive[i])
        continue;
      try {
        if (read_full(in[i], buf[i].get(), want, queue) != want)
          alive[i] = 0; // shorter than listed
      } catch (const std::exception &e) {
        if (out_of_resources(e))
          throw;
        alive[i] = 0;
      }
    }
    const size_t contents_now = contents.size();
    for (size_t c = 0; c < contents_now; ++c) {
      size_t leader = m;
      for (size_t i = 0; i < m && leader == m; ++i)
        if (alive[i] && content_of[i] == c)
          leader = i;
      if (leader == m)
        continue;
      std::vector<size_t> apart;
      for (size_t i = leader + 1; i < m; ++i)
        if (alive[i] && content_of[i] == c &&
            std::memcmp(buf[i].get(), buf[leader].get(), want) != 0)
          apart.push_back(i);
      while (!apart.empty()) {
        const size_t first = apart.front();
        const size_t nc = contents.size();
        contents.emplace_back(new Digest);
        contents[nc]->copy_from(*contents[c]);
        contents[nc]->add(buf[first].get(), want);
        std::vector<size_t> rest;
        for (size_t i : apart) {
          if (i == first ||
              std::memcmp(buf[i].get(), buf[first].get(), want) == 0)
            content_of[i] = nc;
          else
            rest.push_back(i);
        }
        apart.swap(rest);
      }
      contents[c]->add(buf[leader].get(), want);
    }
    left -= want;
  }
  // A file that goes on past its listed size has changed.
  for (size_t i = 0; i < m; ++i) {
    if (!alive[i])
      continue;
    unsigned char extra;
    try {
      if (in[i].read(&extra, 1) != 0)
        alive[i] = 0;
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
      alive[i] = 0;
    }
  }
  std::vector<Fingerprint> digests(contents.size());
  std::vector<char> used(contents.size(), 0);
  for (size_t i = 0; i < m; ++i)
    if (alive[i])
      used[content_of[i]] = 1;
  for (size_t c = 0; c < contents.size(); ++c)
    if (used[c])
      digests[c] = contents[c]->finish();
  for (size_t i = 0; i < m; ++i)
    if (alive[i])
      out[i] = digests[content_of[i]];
  return out;
}

// The first file of the group is digested on this thread from a ring of
// its pieces, which the first helper reads in; each helper compares its share
// of the other files with those very pieces, so that no file gets a digest of
// bytes other than its own. Nothing but the digest is left on this thread,
// and no one waits for another unless a whole ring ahead. A file that parts
// from the first is done again afterwards with the others that part, in
// turn: a group that agrees past its size and both end blocks rarely holds
// one. Returns nothing when the first file cannot be read as listed, or no
// helper starts, for the caller to do the group in turn.
class Helped {
public:
  Helped(const platform::Folder &folder, const std::vector<File> &files,
         const std::vector<size_t> &members, DiskQueue *queue,
         const std::atomic<bool> *cancel)
      : folder_(folder), files_(files), members_(members), queue_(queue),
        cancel_(cancel), m_(members.size()), size_(files[members[0]].id.size),
        piece_(static_cast<size_t>(std::min<uint64_t>(kHelpedPiece, size_))),
        pieces_((size_ + piece_ - 1) / piece_), in_(m_), state_(m_, kLive) {
    for (size_t k = 0; k < kRing; ++k)
      ring_.emplace_back(piece_);
  }

  std::optional<std::vector<Fingerprint>> run(unsigned helpers) {
    for (size_t i = 0; i < m_; ++i) {
      try {
        in_[i] = open_listed(folder_, files_[members_[i]]);
      } catch (const std::exception &e) {
        if (out_of_resources(e) || i == 0)
          throw;
        state_[i] = kFailed;
      }
    }
    helpers = std::min<unsigned>(helpers, static_cast<unsigned>(m_ - 1));
    done_ = std::make_unique<Count[]>(helpers);
    Count go;
    std::atomic<unsigned> next{0};
    std::vector<Worker> threads = start_threads(helpers, [&] {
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
        digest_.add(ring_[p % kRing].get(), length(p));
        digested_.store(p + 1);
      }
    } catch (...) {
      stop();
      for (Worker &t : threads)
        t.join();
      throw;
    }
    for (Worker &t : threads)
      t.join();
    if (error_)
      std::rethrow_exception(error_);
    if (cancel_ && cancel_->load(std::memory_order_relaxed))
      throw std::runtime_error("fingerprints cancelled");
    if (first_failed_ || !ends_where_listed(0))
      return std::nullopt;
    std::vector<Fingerprint> out(m_);
    out[0] = digest_.finish();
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
          in_turn(folder_, files_, apart, queue_, cancel_);
      for (size_t j = 0; j < apart.size(); ++j)
        out[apart_at[j]] = again[j];
    }
    return out;
  }

private:
  static constexpr size_t kRing = 8;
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
    try {
      return in_[i].read(&extra, 1) == 0;
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
      return false;
    }
  }

  // Reads piece p of file i into `buf`; whether it came whole.
  bool read_piece(size_t i, unsigned char *buf, uint64_t p) {
    try {
      return read_full(in_[i], buf, length(p), queue_) == length(p);
    } catch (const std::exception &e) {
      if (out_of_resources(e))
        throw;
      return false; // shorter than listed, or unreadable
    }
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
          if (p >= kRing) {
            digested_.wait_for(p - kRing + 1);
            for (unsigned o = 1; o < helpers_; ++o)
              done_[o].wait_for(p - kRing + 1);
          }
          if (stopped_.load(std::memory_order_acquire))
            break;
          if (!read_piece(0, ring_[p % kRing].get(), p)) {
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
        const unsigned char *slot = ring_[p % kRing].get();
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
  DiskQueue *const queue_;
  const std::atomic<bool> *const cancel_;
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
  // thread), and compared by each helper: slot p % kRing is free for piece p
  // once all are past p - kRing. Each ends at kStopped when the work stops.
  Count filled_;
  Count digested_;
  std::unique_ptr<Count[]> done_;
  std::atomic<bool> stopped_{false};
  bool first_failed_ = false; // by helper 0; read once it is joined
  std::mutex error_mutex_;
  std::exception_ptr error_; // a lack of descriptors or memory: stops all
};

} // namespace

std::vector<Fingerprint>
fingerprints_side_by_side(const platform::Folder &folder,
                          const std::vector<File> &files,
                          const std::vector<size_t> &members, DiskQueue *queue,
                          const std::atomic<bool> *cancel, unsigned helpers) {
  if (helpers > 0 && members.size() > 1 && files[members[0]].id.size > 0) {
    try {
      std::optional<std::vector<Fingerprint>> got =
          Helped(folder, files, members, queue, cancel).run(helpers);
      if (got)
        return *got;
    } catch (const std::exception &e) {
      if (out_of_resources(e) ||
          (cancel && cancel->load(std::memory_order_relaxed)))
        throw;
    }
  }
  return in_turn(folder, files, members, queue, cancel);
}

} // namespace scan
