// The fingerprint of a file as a value: a digest, a placeholder, or nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace scan {

// An entry of listB: a SHA-224 digest kept as its 28 bytes, the placeholder
// of a file whose fingerprint failed, or nothing for a file that cannot be a
// copy and so was never read; or, for a file whose bytes were compared in
// full with every file that could share its content, the fingerprint of the
// first of those it equals, named by that file's position and not computed.
// It becomes text only where it is shown.
class Fingerprint {
public:
  static constexpr size_t kBytes = 28;

  Fingerprint() = default;
  static Fingerprint of_digest(const unsigned char *bytes);
  // SHA-224 of nothing, the digest of every empty file (kEmptyFingerprint).
  static Fingerprint of_empty_file();
  static Fingerprint failed(size_t position);
  // The fingerprint of the file at `position`, whose bytes this file's equal:
  // equal contents have equal digests, so it need not be computed.
  static Fingerprint same_as(size_t position);

  bool empty() const { return kind_ == Kind::none; }
  bool is_digest() const { return kind_ == Kind::digest; }
  // A digest, or the fingerprint of a named file: what copies are told by.
  bool names_content() const {
    return kind_ == Kind::digest || kind_ == Kind::same;
  }
  const unsigned char *bytes() const { return bytes_.data(); }
  // 56 lower-case hex digits, the placeholder "<position>x", "=<position>"
  // for the fingerprint of the file there, or "".
  std::string text() const;

  friend bool operator==(const Fingerprint &a, const Fingerprint &b) {
    return a.kind_ == b.kind_ && a.bytes_ == b.bytes_;
  }
  friend bool operator==(const Fingerprint &a, const std::string &b) {
    return a.text() == b;
  }
  friend bool operator==(const Fingerprint &a, const char *b) {
    return a.text() == b;
  }

private:
  enum class Kind : std::uint8_t { none, digest, failed, same };
  std::array<unsigned char, kBytes> bytes_{}; // the digest, or the position
  Kind kind_ = Kind::none;
};

std::ostream &operator<<(std::ostream &out, const Fingerprint &fp);

// SHA-224 of the empty message, the fingerprint of every empty file.
extern const char *const kEmptyFingerprint;

// What stands in listB for the file at `position` whose fingerprint failed.
std::string placeholder(size_t position);

} // namespace scan
