// SHA-224's compression rounds on the processor's SHA instructions, for one
// message or for two at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scan::sha224 {

// The state a message starts from.
inline constexpr std::uint32_t kStart[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17,
                                            0xf70e5939, 0xffc00b31, 0x68581511,
                                            0x64f98fa7, 0xbefa4fa4};

// Whether this processor has the instructions the two below use.
bool available();

// Runs `state` through `n` blocks of 64 bytes from `data`.
void blocks(std::uint32_t state[8], const unsigned char *data, size_t n);

// The same for two messages at once. A round's instruction waits for the
// one before it, so a second message's rounds fill the gaps: on the
// processors measured, two take little longer than one.
void blocks_two(std::uint32_t a[8], const unsigned char *data_a,
                std::uint32_t b[8], const unsigned char *data_b, size_t n);

// One message's blocks for blocks_many(): `blocks` from `data`, then
// `end_blocks` from `end` (its last bytes and the padding).
struct Lane {
  std::uint32_t *state;
  const unsigned char *data;
  size_t blocks;
  const unsigned char *end;
  size_t end_blocks;
};

// How many lanes blocks_many() takes at once; 0 where the processor lacks
// the wide vector instructions it runs on.
size_t many_lanes();

// Runs each lane's state through its blocks, up to many_lanes() of them at
// once, one message in each 32-bit element of the vectors. The lanes'
// messages may differ in length: once too few are left to fill the vectors
// well, the rest go on two by two with blocks_two(). Reorders `lanes`.
void blocks_many(Lane *lanes, size_t n);

} // namespace scan::sha224
