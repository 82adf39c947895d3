// Content fingerprints: SHA-224 over the whole file, read as listed.
#include "scan/scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace scan {

namespace {

// The algorithm, fetched once for the whole process rather than per file.
const EVP_MD *sha224() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA224", nullptr);
  if (!md)
    throw std::runtime_error("SHA-224 is not available");
  return md;
}

// One digest context, reset for each use.
class Digest {
public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_)
      throw std::runtime_error("cannot start a SHA-224 digest");
    reset();
  }
  Digest(const Digest &) = delete;
  Digest &operator=(const Digest &) = delete;
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void reset() {
    if (EVP_DigestInit_ex2(ctx_, sha224(), nullptr) != 1)
      throw std::runtime_error("cannot start a SHA-224 digest");
  }
  // Continues from where `other` stands.
  void copy_from(const Digest &other) {
    if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1)
      throw std::runtime_error("cannot copy a SHA-224 digest");
  }
  void add(const unsigned char *data, size_t n) {
    if (EVP_DigestUpdate(ctx_, data, n) != 1)
      throw std::runtime_error("SHA-224 digest failed");
  }
  Fingerprint finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1 || len != Fingerprint::kBytes)
      throw std::runtime_error("SHA-224 digest failed");
    return Fingerprint::of_digest(md);
  }

private:
  EVP_MD_CTX *ctx_;
};

// A digest context and a read buffer, kept from file to file.
struct DigestState {
  Digest digest;
  std::unique_ptr<unsigned char[]> buf{new unsigned char[kReadSize + 1]};
  std::atomic<bool> busy{false}; // lent to a fingerprint now (MinGW)
};

#if defined(__MINGW32__)
// With MinGW's emulated TLS a thread_local object's destructor runs after its
// storage is gone, and crashes. There the contexts and buffers are lent for
// one fingerprint at a time, each thread getting back the one it had before,
// from a pool that is never freed; the thread keeps only a plain pointer.
class StatePool {
public:
  DigestState *take(DigestState *preferred) {
    if (preferred && !preferred->busy.exchange(true, std::memory_order_acquire))
      return preferred;
    std::lock_guard<std::mutex> lock(mutex_);
    for (DigestState *s : all_)
      if (!s->busy.exchange(true, std::memory_order_acquire))
        return s;
    all_.push_back(new DigestState);
    all_.back()->busy.store(true, std::memory_order_relaxed);
    return all_.back();
  }

private:
  std::mutex mutex_;
  std::vector<DigestState *> all_;
};

class StateLease {
public:
  StateLease() {
    static StatePool *pool = new StatePool; // outlives every thread
    thread_local DigestState *last = nullptr;
    state_ = last = pool->take(last);
  }
  StateLease(const StateLease &) = delete;
  StateLease &operator=(const StateLease &) = delete;
  ~StateLease() { state_->busy.store(false, std::memory_order_release); }
  DigestState &operator*() const { return *state_; }

private:
  DigestState *state_;
};
#else
// Each reader thread keeps its context and buffer for all its files.
class StateLease {
public:
  DigestState &operator*() const {
    thread_local DigestState state;
    return state;
  }
};
#endif

[[noreturn]] void changed(const File &file) {
  throw std::runtime_error("'" + file.path() +
                           "' changed after the folder was listed");
}

} // namespace

namespace {
thread_local std::chrono::steady_clock::time_point turn_taken;
}

void DiskTurn::lock() {
  std::unique_lock<std::mutex> lock(m_);
  free_.wait(lock, [&] { return busy_ < allowed_; });
  ++busy_;
  turn_taken = std::chrono::steady_clock::now();
}

void DiskTurn::unlock() {
  const auto took = std::chrono::steady_clock::now() - turn_taken;
  {
    std::lock_guard<std::mutex> lock(m_);
    --busy_;
    record_locked(took);
  }
  free_.notify_all();
}

unsigned DiskTurn::allowed() const {
  std::lock_guard<std::mutex> lock(m_);
  return allowed_;
}

void DiskTurn::record(std::chrono::nanoseconds took) {
  {
    std::lock_guard<std::mutex> lock(m_);
    record_locked(took);
  }
  free_.notify_all();
}

void DiskTurn::record_locked(std::chrono::nanoseconds took) {
  if (wait_ > 0) {
    --wait_;
    return;
  }
  sum_ns_ += static_cast<double>(took.count());
  if (++reads_ < kWindow)
    return;
  const double mean = sum_ns_ / reads_;
  sum_ns_ = 0;
  reads_ = 0;
  if (allowed_ == 1) {
    base_ns_ = mean;
    if (most_ > 1)
      allowed_ = 2;
  } else if (mean <= 1.5 * base_ns_) {
    // Several at once and each about as fast as one alone: the disk serves
    // them side by side.
    allowed_ = std::min(most_, 2 * allowed_);
  } else {
    // Each read took longer with company: a head that seeks, or a queue
    // that is full. Back off, and try again only much later.
    allowed_ = allowed_ > 2 ? allowed_ / 2 : 1;
    wait_ = kRetryAfter;
  }
}

size_t read_block(platform::ReadFile &file, void *buf, size_t size,
                  DiskTurn *turn) {
  if (!turn)
    return file.read(buf, size);
  // Only bytes actually read from the cache count; a 0 or a refusal may not
  // mean the end, so the plain read decides.
  long n = file.read_if_cached(buf, size);
  if (n > 0)
    return static_cast<size_t>(n);
  std::lock_guard<DiskTurn> hold(*turn);
  return file.read(buf, size);
}

DiskTurn *disk_turn_for(const std::vector<File> &files, DiskTurn &disk) {
  return !files.empty() && platform::rotational_disk(files[0].id.device)
             ? &disk
             : nullptr;
}

size_t read_full(platform::ReadFile &file, void *buf, size_t size,
                 DiskTurn *turn) {
  size_t got = 0;
  while (got < size) {
    size_t n =
        read_block(file, static_cast<char *>(buf) + got, size - got, turn);
    if (n == 0)
      break;
    got += n;
  }
  return got;
}

std::string entry_name(const platform::Folder &folder, const File &file) {
  return folder.path().empty() ? file.path() : file.name;
}

platform::ReadFile open_listed(const platform::Folder &folder, const File &file,
                               const FileId &state) {
  platform::ReadFile f = folder.open(entry_name(folder, file));
  if (!f.id().unchanged(state))
    changed(file);
  return f;
}

platform::ReadFile open_listed(const platform::Folder &folder,
                               const File &file) {
  return open_listed(folder, file, file.id);
}

bool out_of_resources(const std::exception &e) {
  return dynamic_cast<const std::bad_alloc *>(&e) != nullptr ||
         dynamic_cast<const platform::OutOfResources *>(&e) != nullptr;
}

namespace {

std::optional<size_t> block_key(const platform::Folder &folder,
                                const File &file, DiskTurn *turn, bool last) {
  try {
    platform::ReadFile f = open_listed(folder, file);
    char block[kBlockSize];
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(sizeof block, file.id.size));
    if (last)
      f.seek(file.id.size - want);
    // Keys of two equal files must cover the same bytes, however the reads
    // of each happen to be cut.
    if (read_full(f, block, want, turn) != want)
      return std::nullopt;
    return std::hash<std::string_view>{}(std::string_view(block, want));
  } catch (const std::exception &e) {
    if (out_of_resources(e))
      throw;
    return std::nullopt;
  }
}

} // namespace

namespace {

// Four independent lanes of multiply and rotate over 8-byte words: several
// times faster than SHA-224, at the speed memory gives the bytes. Its only
// job is to keep files of different content apart, so that most of them need
// no digest at all.
class ContentHash {
public:
  void add(const unsigned char *p, size_t n) {
    length_ += n;
    while (n >= 32) {
      for (int i = 0; i < 4; ++i)
        mix(lane_[i], word(p + 8 * i));
      p += 32;
      n -= 32;
    }
    std::uint64_t tail = 0;
    for (size_t i = 0; i < n; ++i) {
      tail = tail << 8 | p[i];
      if (i % 8 == 7 || i + 1 == n) {
        mix(lane_[i / 8 % 4], tail ^ (i + 1));
        tail = 0;
      }
    }
  }
  size_t value() const {
    std::uint64_t h = length_ * 0x9E3779B97F4A7C15u;
    for (std::uint64_t l : lane_) {
      h ^= l;
      h = (h << 27 | h >> 37) * 0xC2B2AE3D27D4EB4Fu;
    }
    return static_cast<size_t>(h ^ h >> 31);
  }

private:
  static std::uint64_t word(const unsigned char *p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static void mix(std::uint64_t &lane, std::uint64_t w) {
    lane = (lane ^ w) * 0x9FB21C651E98DF25u;
    lane = lane << 31 | lane >> 33;
  }
  std::uint64_t lane_[4] = {1, 2, 3, 4};
  std::uint64_t length_ = 0;
};

} // namespace

std::optional<size_t> content_key(const platform::Folder &folder,
                                  const File &file, DiskTurn *turn) {
  try {
    platform::ReadFile f = open_listed(folder, file);
    const StateLease lease;
    unsigned char *block = (*lease).buf.get();
    ContentHash hash;
    uint64_t left = file.id.size;
    // Reads of the same lengths for every file: lanes see the same words.
    while (left > 0) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(kReadSize, left));
      if (read_full(f, block, want, turn) != want)
        return std::nullopt; // shorter than listed
      hash.add(block, want);
      left -= want;
    }
    return hash.value();
  } catch (const std::exception &e) {
    if (out_of_resources(e))
      throw;
    return std::nullopt;
  }
}

std::optional<size_t> first_block_key(const platform::Folder &folder,
                                      const File &file, DiskTurn *turn) {
  return block_key(folder, file, turn, false);
}

std::optional<size_t> last_block_key(const platform::Folder &folder,
                                     const File &file, DiskTurn *turn) {
  return block_key(folder, file, turn, true);
}

Fingerprint fingerprint(const platform::Folder &folder, const File &file,
                        DiskTurn *turn, const std::atomic<bool> *cancel) {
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
    n = read_block(f, block, want, turn);
    if (n > left)
      changed(file); // longer than listed
    digest.add(block, n);
    left -= n;
    if (left == 0)
      break;
    if (n == 0)
      changed(file); // shorter than listed
  }
  if (turn && n > 0 && f.read(block, 1) != 0)
    changed(file);
  return digest.finish();
}

std::vector<Fingerprint>
fingerprints_together(const platform::Folder &folder,
                      const std::vector<File> &files,
                      const std::vector<size_t> &members, DiskTurn *turn,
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
  // Files that have been equal so far share a lane and its digest; when a
  // block tells some apart, they go on in a lane of their own, from a copy of
  // the digest as it stood before that block.
  std::vector<size_t> lane(m, 0);
  std::vector<std::unique_ptr<Digest>> lanes;
  lanes.emplace_back(new Digest);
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
        if (read_full(in[i], buf[i].get(), want, turn) != want)
          alive[i] = 0; // shorter than listed
      } catch (const std::exception &e) {
        if (out_of_resources(e))
          throw;
        alive[i] = 0;
      }
    }
    const size_t lanes_now = lanes.size();
    for (size_t l = 0; l < lanes_now; ++l) {
      size_t leader = m;
      for (size_t i = 0; i < m && leader == m; ++i)
        if (alive[i] && lane[i] == l)
          leader = i;
      if (leader == m)
        continue;
      std::vector<size_t> apart;
      for (size_t i = leader + 1; i < m; ++i)
        if (alive[i] && lane[i] == l &&
            std::memcmp(buf[i].get(), buf[leader].get(), want) != 0)
          apart.push_back(i);
      while (!apart.empty()) {
        const size_t first = apart.front();
        const size_t nl = lanes.size();
        lanes.emplace_back(new Digest);
        lanes[nl]->copy_from(*lanes[l]);
        lanes[nl]->add(buf[first].get(), want);
        std::vector<size_t> rest;
        for (size_t i : apart) {
          if (i == first ||
              std::memcmp(buf[i].get(), buf[first].get(), want) == 0)
            lane[i] = nl;
          else
            rest.push_back(i);
        }
        apart.swap(rest);
      }
      lanes[l]->add(buf[leader].get(), want);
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
  std::vector<Fingerprint> digests(lanes.size());
  std::vector<char> used(lanes.size(), 0);
  for (size_t i = 0; i < m; ++i)
    if (alive[i])
      used[lane[i]] = 1;
  for (size_t l = 0; l < lanes.size(); ++l)
    if (used[l])
      digests[l] = lanes[l]->finish();
  for (size_t i = 0; i < m; ++i)
    if (alive[i])
      out[i] = digests[lane[i]];
  return out;
}

std::string fingerprint(const std::string &path, DiskTurn *turn,
                        const std::atomic<bool> *cancel) {
  const platform::Folder here;
  File file{nullptr, path, {}};
  const platform::Entry e = here.examine(path);
  if (!e.regular) {
    // Opening tells why: missing, no permission, or no regular file.
    platform::ReadFile f(here, path);
    changed(file);
  }
  file.id = e.id;
  return fingerprint(here, file, turn, cancel).text();
}

Fingerprint::Fingerprint(const std::string &text) {
  if (text.empty())
    return;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  if (text.size() == 2 * kBytes) {
    bool hex = true;
    for (size_t i = 0; i < kBytes && hex; ++i) {
      const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
      hex = hi >= 0 && lo >= 0;
      bytes_[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (hex) {
      kind_ = Kind::digest;
      return;
    }
  }
  if (text.back() == 'x' && text.size() > 1 &&
      text.find_first_not_of("0123456789") == text.size() - 1) {
    *this = failed(std::stoull(text.substr(0, text.size() - 1)));
    return;
  }
  throw std::invalid_argument("not a fingerprint: '" + text + "'");
}

Fingerprint Fingerprint::of_digest(const unsigned char *bytes) {
  Fingerprint fp;
  std::memcpy(fp.bytes_.data(), bytes, kBytes);
  fp.kind_ = Kind::digest;
  return fp;
}

Fingerprint Fingerprint::failed(size_t position) {
  Fingerprint fp;
  const std::uint64_t p = position;
  std::memcpy(fp.bytes_.data(), &p, sizeof p);
  fp.kind_ = Kind::failed;
  return fp;
}

std::string Fingerprint::text() const {
  switch (kind_) {
  case Kind::none:
    return {};
  case Kind::failed: {
    std::uint64_t p;
    std::memcpy(&p, bytes_.data(), sizeof p);
    return placeholder(static_cast<size_t>(p));
  }
  case Kind::digest:
    break;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * kBytes, '0');
  for (size_t i = 0; i < kBytes; ++i) {
    out[2 * i] = digits[bytes_[i] >> 4];
    out[2 * i + 1] = digits[bytes_[i] & 15];
  }
  return out;
}

std::ostream &operator<<(std::ostream &out, const Fingerprint &fp) {
  return out << '"' << fp.text() << '"';
}

const char *const kEmptyFingerprint =
    "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";

std::string placeholder(size_t position) {
  return std::to_string(position) + "x";
}

} // namespace scan
