// SHA-224 digests, and on MinGW the pool of digest states.
#include "scan/digest.h"

#include "scan/sha224.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

namespace scan {

namespace {

// libcrypto set up once, before anything else of it is used, without its
// configuration file: none is read, wherever OPENSSL_CONF or the folder
// compiled into the library points. One planted there could name a provider
// module, which libcrypto would then load into this program; the Windows
// build is compiled not to read one of itself either (scripts/win-deps.sh),
// but several of libcrypto's own calls ask for it all the same, and the first
// of the two requests decides.
void init_library() {
  static const bool ready =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  if (!ready)
    throw std::runtime_error("cannot initialise libcrypto");
}

// The algorithm, fetched once for the whole process rather than per file.
const EVP_MD *library_sha224() {
  init_library();
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA224", nullptr);
  if (!md)
    throw std::runtime_error("SHA-224 is not available");
  return md;
}

std::atomic<bool> library_only{false};

// The processor is asked once, but the flag is read on each call, so a change reaches only digests
// constructed afterwards.
bool use_instructions() {
  static const bool available = sha224::available();
  return available && !library_only.load(std::memory_order_relaxed);
}

// The digest a finished state gives: its first seven words, big-endian.
Fingerprint fingerprint_of_state(const std::uint32_t state[8]) {
  unsigned char md[Fingerprint::kBytes];
  for (size_t i = 0; i < Fingerprint::kBytes / 4; ++i)
    for (int j = 0; j < 4; ++j)
      md[4 * i + j] = static_cast<unsigned char>(state[i] >> (24 - 8 * j));
  return Fingerprint::of_digest(md);
}

// The end of a message of `bytes` bytes, written at `end`: a one bit, zeros
// up to 8 bytes short of a block, and the length in bits. Returns how many
// bytes that is (at most 72).
size_t pad_end(unsigned char *end, std::uint64_t bytes) {
  const size_t held = static_cast<size_t>(bytes % 64);
  const size_t zeros = held < 56 ? 56 - held : 120 - held;
  end[0] = 0x80;
  std::memset(end + 1, 0, zeros - 1);
  const std::uint64_t bits = bytes * 8;
  for (int i = 0; i < 8; ++i)
    end[zeros + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  return zeros + 8;
}

} // namespace

void prepare_digests() {
  library_sha224();
  (void)use_instructions();
}

void use_library_digests(bool yes) { library_only = yes; }

Digest::Digest() {
  if (!use_instructions()) {
    init_library();
    ctx_ = EVP_MD_CTX_new();
    if (!ctx_)
      throw std::runtime_error("cannot start a SHA-224 digest");
  }
  reset();
}

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

void Digest::reset() {
  if (ctx_) {
    if (EVP_DigestInit_ex2(ctx_, library_sha224(), nullptr) != 1)
      throw std::runtime_error("cannot start a SHA-224 digest");
    return;
  }
  // tail_ needs no clearing: with bytes_ at 0 none of it counts.
  std::memcpy(state_, sha224::kStart, sizeof state_);
  bytes_ = 0;
}

void Digest::copy_from(const Digest &other) {
  if (ctx_ && other.ctx_) {
    if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1)
      throw std::runtime_error("cannot copy a SHA-224 digest");
    return;
  }
  // Happens when use_library_digests() was switched between the two constructions; the two kinds
  // of state cannot be converted.
  if (ctx_ || other.ctx_)
    throw std::logic_error("SHA-224 digests of two kinds");
  std::memcpy(state_, other.state_, sizeof state_);
  std::memcpy(tail_, other.tail_, sizeof tail_);
  bytes_ = other.bytes_;
}

void Digest::add(const unsigned char *data, size_t n) {
  if (ctx_) {
    if (EVP_DigestUpdate(ctx_, data, n) != 1)
      throw std::runtime_error("SHA-224 digest failed");
    return;
  }
  // Taken before bytes_ grows. With 60 bytes held and 200 added, 4 complete the tail block, 3
  // blocks run straight from `data`, and 4 bytes are left in tail_.
  const size_t held = static_cast<size_t>(bytes_ % 64);
  bytes_ += n;
  if (held > 0) {
    const size_t take = std::min(n, 64 - held);
    std::memcpy(tail_ + held, data, take);
    data += take;
    n -= take;
    if (held + take < 64)
      return;
    sha224::blocks(state_, tail_, 1);
  }
  sha224::blocks(state_, data, n / 64);
  std::memcpy(tail_, data + n / 64 * 64, n % 64);
}

void add_many(Digest *const *d, const unsigned char *const *data,
              const size_t *n, size_t count) {
  std::vector<sha224::Lane> lanes;
  std::vector<const unsigned char *> rest(data, data + count);
  std::vector<size_t> left(n, n + count);
  // Each brought to a whole block first; then all go on at once for the
  // whole blocks each has, and what is left short of a block waits in each
  // one's tail.
  for (size_t i = 0; i < count; ++i) {
    Digest &x = *d[i];
    if (x.ctx_)
      continue;
    if (const size_t held = static_cast<size_t>(x.bytes_ % 64); held > 0) {
      const size_t take = std::min(left[i], 64 - held);
      x.add(rest[i], take);
      rest[i] += take;
      left[i] -= take;
    }
    if (x.bytes_ % 64 != 0 || left[i] < 64)
      continue;
    const size_t whole = left[i] / 64;
    lanes.push_back({x.state_, rest[i], whole, nullptr, 0});
    x.bytes_ += 64 * whole;
    rest[i] += 64 * whole;
    left[i] -= 64 * whole;
  }
  if (!lanes.empty())
    sha224::blocks_many(lanes.data(), lanes.size());
  for (size_t i = 0; i < count; ++i)
    d[i]->add(rest[i], left[i]);
}

Fingerprint Digest::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  if (ctx_) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1 || len != Fingerprint::kBytes)
      throw std::runtime_error("SHA-224 digest failed");
    return Fingerprint::of_digest(md);
  }
  unsigned char end[72];
  add(end, pad_end(end, bytes_));
  return fingerprint_of_state(state_);
}

void digest_each(const unsigned char *const *data, const size_t *size, size_t n,
                 Fingerprint *out) {
  if (!use_instructions()) {
    Digest d;
    for (size_t i = 0; i < n; ++i) {
      d.reset();
      d.add(data[i], size[i]);
      out[i] = d.finish();
    }
    return;
  }
  struct Message {
    std::uint32_t state[8];
    unsigned char end[128]; // the last bytes short of a block, and the end
  };
  std::vector<Message> m(n);
  std::vector<sha224::Lane> lanes(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t whole = size[i] / 64, held = size[i] % 64;
    std::memcpy(m[i].state, sha224::kStart, sizeof m[i].state);
    if (held > 0)
      std::memcpy(m[i].end, data[i] + 64 * whole, held);
    const size_t end = held + pad_end(m[i].end + held, size[i]);
    lanes[i] = {m[i].state, data[i], whole, m[i].end, end / 64};
  }
  sha224::blocks_many(lanes.data(), n);
  for (size_t i = 0; i < n; ++i)
    out[i] = fingerprint_of_state(m[i].state);
}

#if defined(__MINGW32__)
namespace {

class StatePool {
public:
  DigestState *take(DigestState *preferred) {
    // Needs no mutex, as the exchange alone decides who gets it; acquire pairs with the release in
    // ~StateLease, so the last holder's writes are visible.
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

} // namespace

StateLease::StateLease() {
  static StatePool *pool = new StatePool; // outlives every thread
  // A second lease taken while this thread still holds one finds `last` busy and gets another
  // state.
  thread_local DigestState *last = nullptr;
  state_ = last = pool->take(last);
}
#endif

} // namespace scan
