// Fingerprints as values: their text, parsed and written.
#include "scan/fingerprint.h"

#include <cstring>
#include <stdexcept>

namespace scan {

// Hex is tried first, but the two forms can't be confused: a placeholder ends in x, which is no
// hex digit. Throws std::out_of_range, not std::invalid_argument, for a position beyond 64 bits.
Fingerprint::Fingerprint(const std::string &text) {
  if (text.empty())
    return;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    // Upper-case hex ends here too, so each digest has just one accepted text.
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
  // The first non-digit must be the final x: in "12x" it is at 2, which is 3 - 1. A lone "x" has
  // no position and is refused.
  if (text.back() == 'x' && text.size() > 1 &&
      text.find_first_not_of("0123456789") == text.size() - 1) {
    *this = failed(std::stoull(text.substr(0, text.size() - 1)));
    return;
  }
  throw std::invalid_argument("not a fingerprint: '" + text + "'");
}

// Copies kBytes bytes, so `bytes` must point to at least that many.
Fingerprint Fingerprint::of_digest(const unsigned char *bytes) {
  Fingerprint fp;
  std::memcpy(fp.bytes_.data(), bytes, kBytes);
  fp.kind_ = Kind::digest;
  return fp;
}

Fingerprint Fingerprint::failed(size_t position) {
  Fingerprint fp;
  const std::uint64_t p = position;
  // The bytes after the position stay zero, so equal positions compare equal over the whole array.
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
    // High half first, as the constructor reads it: 0xd1 gives "d1".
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
