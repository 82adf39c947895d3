// Fingerprints as values: their text, parsed and written.
#include "scan/fingerprint.h"

#include <cstring>

namespace scan {

// Builds fingerprint values and turns them into text. The factories fill one array with either a
// digest or a file position and set the kind, which tells text() how to read it back. A position
// takes the first eight bytes and the rest stay zero, so equality can compare whole arrays.
Fingerprint Fingerprint::of_digest(const unsigned char *bytes) {
  Fingerprint fp;
  std::memcpy(fp.bytes_.data(), bytes, kBytes);
  fp.kind_ = Kind::digest;
  return fp;
}

Fingerprint Fingerprint::of_empty_file() {
  static const unsigned char sha224_of_nothing[kBytes] = {
      0xd1, 0x4a, 0x02, 0x8c, 0x2a, 0x3a, 0x2b, 0xc9, 0x47, 0x61,
      0x02, 0xbb, 0x28, 0x82, 0x34, 0xc4, 0x15, 0xa2, 0xb0, 0x1f,
      0x82, 0x8e, 0xa6, 0x2a, 0xc5, 0xb3, 0xe4, 0x2f};
  return of_digest(sha224_of_nothing);
}

Fingerprint Fingerprint::failed(size_t position) {
  Fingerprint fp;
  const std::uint64_t p = position;
  std::memcpy(fp.bytes_.data(), &p, sizeof p);
  fp.kind_ = Kind::failed;
  return fp;
}

Fingerprint Fingerprint::same_as(size_t position) {
  // Stored just as a failed position is: only the kind keeps failed(7), "7x", and same_as(7),
  // "=7", unequal.
  Fingerprint fp = failed(position);
  fp.kind_ = Kind::same;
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
  case Kind::same: {
    std::uint64_t p;
    std::memcpy(&p, bytes_.data(), sizeof p);
    return "=" + std::to_string(p);
  }
  case Kind::digest:
    break;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * kBytes, '0');
  for (size_t i = 0; i < kBytes; ++i) {
    // High half first: 0xa7 gives digits[10], then digits[7], so "a7".
    out[2 * i] = digits[bytes_[i] >> 4];
    out[2 * i + 1] = digits[bytes_[i] & 15];
  }
  return out;
}

std::ostream &operator<<(std::ostream &out, const Fingerprint &fp) {
  return out << '"' << fp.text() << '"';
}

// Must stay the hex of the array in of_empty_file(), which is written out separately.
const char *const kEmptyFingerprint =
    "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";

std::string placeholder(size_t position) {
  return std::to_string(position) + "x";
}

} // namespace scan
