// Content fingerprints: SHA-224 over the whole file.
#include "scan/scan.h"

#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace scan {

namespace {

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

class Digest {
public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha224(), nullptr) != 1)
      throw std::runtime_error("cannot start a SHA-224 digest");
  }
  Digest(const Digest &) = delete;
  Digest &operator=(const Digest &) = delete;
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void add(const unsigned char *data, size_t n) {
    if (EVP_DigestUpdate(ctx_, data, n) != 1)
      throw std::runtime_error("SHA-224 digest failed");
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1)
      throw std::runtime_error("SHA-224 digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * len, '0');
    for (unsigned i = 0; i < len; ++i) {
      out[2 * i] = digits[md[i] >> 4];
      out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
  }

private:
  EVP_MD_CTX *ctx_;
};

} // namespace

ssize_t read_block(int fd, void *buf, size_t size, DiskTurn *turn) {
  for (;;) {
    ssize_t n;
    if (!turn) {
      n = read(fd, buf, size);
    } else {
      n = platform::read_if_cached(fd, buf, size);
      if (n < 0 && errno == EAGAIN) {
        std::lock_guard<DiskTurn> hold(*turn);
        n = read(fd, buf, size);
      }
    }
    if (n >= 0 || errno != EINTR)
      return n;
  }
}

DiskTurn *disk_turn_for(const std::vector<File> &files, DiskTurn &disk) {
  return !files.empty() && platform::rotational_disk(files[0].id.dev) ? &disk
                                                                      : nullptr;
}

ssize_t read_full(int fd, void *buf, size_t size, DiskTurn *turn) {
  size_t got = 0;
  while (got < size) {
    ssize_t n =
        read_block(fd, static_cast<char *>(buf) + got, size - got, turn);
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::optional<size_t> first_block_key(const std::string &path, DiskTurn *turn) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::nullopt;
  char block[kBlockSize];
  // Keys of two equal files must cover the same bytes, however the reads
  // of each happen to be cut.
  ssize_t got = read_full(fd.get(), block, sizeof block, turn);
  if (got < 0)
    return std::nullopt;
  return std::hash<std::string_view>{}(
      std::string_view(block, static_cast<size_t>(got)));
}

std::string fingerprint(const std::string &path, DiskTurn *turn,
                        const std::atomic<bool> *cancel) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot open '" + path + "'");
  Digest digest;
  unsigned char block[kBlockSize];
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw std::runtime_error("fingerprint of '" + path + "' cancelled");
    ssize_t n = read_block(fd.get(), block, sizeof block, turn);
    if (n < 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot read '" + path + "'");
    digest.add(block, static_cast<size_t>(n));
    if (n == 0)
      break;
  }
  return digest.hex();
}

std::string placeholder(size_t position) {
  return std::to_string(position) + "x";
}

} // namespace scan
