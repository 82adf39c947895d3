// SHA-224 through libcrypto, and on MinGW the pool of digest states.
#include "scan/digest.h"

#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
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

} // namespace

void prepare_digests() { sha224(); }

Digest::Digest() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_)
    throw std::runtime_error("cannot start a SHA-224 digest");
  reset();
}

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

void Digest::reset() {
  if (EVP_DigestInit_ex2(ctx_, sha224(), nullptr) != 1)
    throw std::runtime_error("cannot start a SHA-224 digest");
}

void Digest::copy_from(const Digest &other) {
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1)
    throw std::runtime_error("cannot copy a SHA-224 digest");
}

void Digest::add(const unsigned char *data, size_t n) {
  if (EVP_DigestUpdate(ctx_, data, n) != 1)
    throw std::runtime_error("SHA-224 digest failed");
}

Fingerprint Digest::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1 || len != Fingerprint::kBytes)
    throw std::runtime_error("SHA-224 digest failed");
  return Fingerprint::of_digest(md);
}

#if defined(__MINGW32__)
namespace {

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

} // namespace

StateLease::StateLease() {
  static StatePool *pool = new StatePool; // outlives every thread
  thread_local DigestState *last = nullptr;
  state_ = last = pool->take(last);
}
#endif

} // namespace scan
