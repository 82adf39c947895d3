// Content fingerprints: SHA-224 over the whole file, read as listed.
#include "scan/scan.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace scan {

namespace {

class Digest {
public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha224(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      throw std::runtime_error("cannot start a SHA-224 digest");
    }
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

// The name by which `file` is opened in `folder`: in the working directory
// the whole path is the name.
std::string entry_name(const platform::Folder &folder, const File &file) {
  return folder.path().empty() ? file.path : file.name();
}

[[noreturn]] void changed(const File &file) {
  throw std::runtime_error("'" + file.path +
                           "' changed after the folder was listed");
}

} // namespace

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

platform::ReadFile open_listed(const platform::Folder &folder,
                               const File &file) {
  platform::ReadFile f(folder, entry_name(folder, file));
  if (!f.id().unchanged(file.id))
    changed(file);
  return f;
}

std::optional<size_t> first_block_key(const platform::Folder &folder,
                                      const File &file, DiskTurn *turn) {
  try {
    platform::ReadFile f = open_listed(folder, file);
    char block[kBlockSize];
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(sizeof block, file.id.size));
    // Keys of two equal files must cover the same bytes, however the reads
    // of each happen to be cut.
    if (read_full(f, block, want, turn) != want)
      return std::nullopt;
    return std::hash<std::string_view>{}(std::string_view(block, want));
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

std::string fingerprint(const platform::Folder &folder, const File &file,
                        DiskTurn *turn, const std::atomic<bool> *cancel) {
  platform::ReadFile f = open_listed(folder, file);
  Digest digest;
  unsigned char block[kBlockSize];
  uint64_t left = file.id.size;
  // Never past the listed size: a file that grows as it is read (a link to a
  // device, a log being written) would otherwise keep us reading for ever.
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw std::runtime_error("fingerprint of '" + file.path + "' cancelled");
    const size_t want =
        left > 0 ? static_cast<size_t>(std::min<uint64_t>(sizeof block, left))
                 : 1;
    const size_t n = read_block(f, block, want, turn);
    if (left == 0) {
      if (n != 0)
        changed(file); // longer than listed
      break;
    }
    if (n == 0)
      changed(file); // shorter than listed
    digest.add(block, n);
    left -= n;
  }
  return digest.hex();
}

std::string fingerprint(const std::string &path, DiskTurn *turn,
                        const std::atomic<bool> *cancel) {
  const platform::Folder here;
  File file{path, {}};
  const platform::Entry e = here.examine(path);
  if (!e.regular) {
    // Opening tells why: missing, no permission, or no regular file.
    platform::ReadFile f(here, path);
    changed(file);
  }
  file.id = e.id;
  return fingerprint(here, file, turn, cancel);
}

std::string placeholder(size_t position) {
  return std::to_string(position) + "x";
}

} // namespace scan
