// SHA-224 digests, and the context and buffer each reader keeps for them.
#pragma once

#include "scan/fingerprint.h"
#include "scan/read.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/types.h>
#include <vector>

namespace scan {

// Loads the algorithm now rather than at the first digest. Throws when it is
// not available.
void prepare_digests();

// One SHA-224 digest, reset for each use: on the processor's SHA
// instructions where it has them, through libcrypto elsewhere.
class Digest {
public:
  Digest();
  Digest(const Digest &) = delete;
  Digest &operator=(const Digest &) = delete;
  ~Digest();
  void reset();
  // Continues from where `other` stands.
  void copy_from(const Digest &other);
  void add(const unsigned char *data, size_t n);
  Fingerprint finish();

  // As d[i]->add(data[i], n[i]) for each i, many digested at once where
  // the instructions allow.
  friend void add_many(Digest *const *d, const unsigned char *const *data,
                       const size_t *n, size_t count);

private:
  EVP_MD_CTX *ctx_ = nullptr; // only without the instructions
  std::uint32_t state_[8]{};
  std::uint64_t bytes_ = 0;
  unsigned char tail_[64]{}; // bytes_ % 64 of them, not yet run through
};

void add_many(Digest *const *d, const unsigned char *const *data,
              const size_t *n, size_t count);

// The digests of `n` whole messages, the i-th `size[i]` bytes at `data[i]`,
// into `out`: many at once on the processor's vector or SHA instructions,
// one by one through libcrypto where it has neither.
void digest_each(const unsigned char *const *data, const size_t *size, size_t n,
                 Fingerprint *out);

// Makes the digests made from now on use libcrypto whatever the processor
// has (`yes`), or the instructions again where it has them: for tests,
// which check the one against the other.
void use_library_digests(bool yes);

// A digest context and a read buffer, kept from file to file.
struct DigestState {
  Digest digest;
  std::unique_ptr<unsigned char[]> buf{new unsigned char[kReadSize + 1]};
  std::vector<unsigned char> many; // small files read whole, side by side
  std::atomic<bool> busy{false};   // lent to a fingerprint now (MinGW)
};

#if defined(__MINGW32__)
// With MinGW's emulated TLS a thread_local object's destructor runs after its
// storage is gone, and crashes. There the contexts and buffers are lent for
// one fingerprint at a time, each thread getting back the one it had before,
// from a pool that is never freed; the thread keeps only a plain pointer.
class StateLease {
public:
  StateLease();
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

} // namespace scan
