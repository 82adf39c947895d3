// SHA-224's compression rounds on the processor's SHA instructions.
#include "scan/sha224.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cstdlib>

namespace scan::sha224 {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// The code folds whole 64-byte blocks into an eight-word hash state, for one message or for two in
// step. A caller asks available() first, since the block functions use the instructions without
// testing for them. Each loads the state into the register layout the instructions want, keeps it
// there across all blocks and stores it back at the end; padding and the digest's bytes are left
// to the caller. On other processors available() is false and the block functions abort.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Set function by function, so that available() itself needs none of these instructions; the
// helpers carry it too, to be inlined into the block functions.
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The instructions keep the eight words as ABEF and CDGH.
struct State {
  __m128i abef, cdgh;
};

// Names give the lanes from highest to lowest: `h` loads as dcba, and 0xB1 swaps neighbours to
// make cdab.
SHA_TARGET inline State load(const std::uint32_t *h) {
  const __m128i cdab = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1B);
  // The shift by 8 bytes joins cdab's low half to efgh's high half, giving abef; the blend takes
  // the other halves, cd and gh.
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

SHA_TARGET inline void store(const State &s, std::uint32_t *h) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h),
                   _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4),
                   _mm_alignr_epi8(dchg, feba, 8));
}

// The block's sixteen words, big-endian.
SHA_TARGET inline void load_words(__m128i w[4], const unsigned char *p) {
  const __m128i swap =
      _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (int i = 0; i < 4; ++i)
    w[i] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), swap);
}

// Words 4j to 4j + 3 of the schedule, in place of 4j - 16 to 4j - 13.
SHA_TARGET inline void schedule(__m128i w[4], int j) {
  // For j = 4, w[0] turns from words 0-3 into 16-19: msg1 takes words 0-4, the shift by 4 bytes
  // picks words 9-12 out of w[2] and w[3], and msg2 needs 14 and 15 from w[3].
  w[j & 3] = _mm_sha256msg2_epu32(
      _mm_add_epi32(_mm_sha256msg1_epu32(w[j & 3], w[(j + 1) & 3]),
                    _mm_alignr_epi8(w[(j + 3) & 3], w[(j + 2) & 3], 4)),
      w[(j + 3) & 3]);
}

// Rounds 4j to 4j + 3.
SHA_TARGET inline void rounds(State &s, __m128i wk) {
  // Each instruction does two rounds with the low two words of `wk` and returns the new ABEF; the
  // old ABEF is then the new CDGH. So the two fields trade roles here and are back in place after
  // the next line, where 0x0E brings down the upper two words.
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

SHA_TARGET inline __m128i round_constants(int j) {
  // An aligned load, which faults unless kRound keeps its 16-byte alignment.
  return _mm_load_si128(reinterpret_cast<const __m128i *>(kRound + 4 * j));
}

} // namespace

bool available() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
    return false;
  // Leaf 7 may not exist on an older processor; the call then returns 0 and `b` is not read.
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

SHA_TARGET void blocks(std::uint32_t state[8], const unsigned char *data,
                       size_t n) {
  State s = load(state);
  for (; n > 0; --n, data += 64) {
    const State before = s;
    __m128i w[4];
    load_words(w, data);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      if (j >= 4)
        schedule(w, j);
      rounds(s, _mm_add_epi32(w[j & 3], round_constants(j)));
    }
    // The state from before the block is added word by word; both sides have the same lane layout,
    // so no reordering is needed.
    s.abef = _mm_add_epi32(s.abef, before.abef);
    s.cdgh = _mm_add_epi32(s.cdgh, before.cdgh);
  }
  store(s, state);
}

SHA_TARGET void blocks_two(std::uint32_t a[8], const unsigned char *data_a,
                           std::uint32_t b[8], const unsigned char *data_b,
                           size_t n) {
  State sa = load(a), sb = load(b);
  for (; n > 0; --n, data_a += 64, data_b += 64) {
    const State before_a = sa, before_b = sb;
    __m128i wa[4], wb[4];
    load_words(wa, data_a);
    load_words(wb, data_b);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      if (j >= 4) {
        schedule(wa, j);
        schedule(wb, j);
      }
      // Both messages are at the same round, so one load of the constants serves both.
      const __m128i k = round_constants(j);
      rounds(sa, _mm_add_epi32(wa[j & 3], k));
      rounds(sb, _mm_add_epi32(wb[j & 3], k));
    }
    sa.abef = _mm_add_epi32(sa.abef, before_a.abef);
    sa.cdgh = _mm_add_epi32(sa.cdgh, before_a.cdgh);
    sb.abef = _mm_add_epi32(sb.abef, before_b.abef);
    sb.cdgh = _mm_add_epi32(sb.cdgh, before_b.cdgh);
  }
  store(sa, a);
  store(sb, b);
}

#else

bool available() { return false; }
void blocks(std::uint32_t *, const unsigned char *, size_t) { std::abort(); }
void blocks_two(std::uint32_t *, const unsigned char *, std::uint32_t *,
                const unsigned char *, size_t) {
  std::abort();
}

#endif

} // namespace scan::sha224
