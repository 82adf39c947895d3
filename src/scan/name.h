// A folder entry's name, kept in the 24 bytes of the entry itself.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace scan {

// An entry's name as bytes. A std::string holds at most 15 bytes in place,
// so a folder of a million names of 20 bytes paid a block of its own for
// each: 32 MiB more, on top of the strings. Here names of up to 23 bytes,
// nearly all names in practice, live in place; longer ones in a block.
class Name {
public:
  Name() noexcept = default;
  Name(std::string_view s) { assign(s); }   // NOLINT: a name is bytes
  Name(const std::string &s) { assign(s); } // NOLINT
  Name(const char *s) { assign(std::string_view(s)); } // NOLINT
  Name(const Name &o) { assign(o.view()); }
  Name(Name &&o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.bytes_[kTag] = 0;
  }
  Name &operator=(Name o) noexcept {
    char t[sizeof bytes_];
    std::memcpy(t, bytes_, sizeof t);
    std::memcpy(bytes_, o.bytes_, sizeof t);
    std::memcpy(o.bytes_, t, sizeof t);
    return *this;
  }
  ~Name() {
    if (on_heap())
      delete[] heap().data;
  }

  std::string_view view() const {
    if (on_heap()) {
      const Block b = heap();
      return {b.data, b.size};
    }
    return {bytes_, static_cast<unsigned char>(bytes_[kTag])};
  }
  std::string str() const { return std::string(view()); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const Name &a, std::string_view b) {
    return a.view() == b;
  }
  friend std::ostream &operator<<(std::ostream &out, const Name &n) {
    return out << n.view();
  }

private:
  static constexpr size_t kTag = 23; // the length in place, or kOnHeap
  static constexpr unsigned char kOnHeap = 0xFF;
  struct Block {
    char *data;
    size_t size;
  };
  static_assert(sizeof(Block) <= kTag);

  bool on_heap() const {
    return static_cast<unsigned char>(bytes_[kTag]) == kOnHeap;
  }
  Block heap() const {
    Block b;
    std::memcpy(&b, bytes_, sizeof b);
    return b;
  }
  void assign(std::string_view s) {
    if (s.empty())
      return;
    if (s.size() <= kTag) {
      std::memcpy(bytes_, s.data(), s.size());
      bytes_[kTag] = static_cast<char>(s.size());
      return;
    }
    const Block b{new char[s.size()], s.size()};
    std::memcpy(b.data, s.data(), s.size());
    std::memcpy(bytes_, &b, sizeof b);
    bytes_[kTag] = static_cast<char>(kOnHeap);
  }

  char bytes_[kTag + 1] = {};
};

} // namespace scan
