// SHA-224's compression rounds on the processor's SHA instructions.
#include "scan/sha224.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace scan::sha224 {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Aligned to 16 bytes because round_constants() reads it with an aligned load, which faults on any
// other address. The SHA path takes four constants at a time, while many_block() copies one into
// all sixteen lanes.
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

// Lets these functions use the instructions without the whole build requiring them. Nothing here
// checks the processor, so a caller must have seen available() return true, or the first such
// instruction is illegal.
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The instructions keep the eight words as ABEF and CDGH.
struct State {
  // Named from the highest element down: A is the top 32 bits of `abef` and F the lowest, the
  // order _mm_sha256rnds2_epu32 expects.
  __m128i abef, cdgh;
};

// From lowest to highest element, the shuffles give b a d c and h g f e; joining their halves
// gives f e b a (`abef`) and h g d c (`cdgh`).
SHA_TARGET inline State load(const std::uint32_t *h) {
  const __m128i cdab = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

SHA_TARGET inline void store(const State &s, std::uint32_t *h) {
  // The inverse of load(): the shuffles give a b e f and g h c d from the lowest element up, so
  // the blend yields a b c d and the shift e f g h.
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h),
                   _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4),
                   _mm_alignr_epi8(dchg, feba, 8));
}

// The block's sixteen words, big-endian.
SHA_TARGET inline void load_words(__m128i w[4], const unsigned char *p) {
  // Reverses the bytes within each 32-bit element, so that message bytes 01 02 03 04 become the
  // word 0x01020304. The loads are unaligned, so `p` may point anywhere in a buffer.
  const __m128i swap =
      _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (int i = 0; i < 4; ++i)
    w[i] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), swap);
}

// Words 4j to 4j + 3 of the schedule, in place of 4j - 16 to 4j - 13.
SHA_TARGET inline void schedule(__m128i w[4], int j) {
  // For j = 4, w[0] turns from words 0-3 into 16-19: msg1 brings in words 1-4, the shift by 4
  // bytes picks words 9-12, and msg2 uses 14 and 15 and then the new 16 and 17. Each call builds
  // on the vectors before it, so j must rise one by one.
  w[j & 3] = _mm_sha256msg2_epu32(
      _mm_add_epi32(_mm_sha256msg1_epu32(w[j & 3], w[(j + 1) & 3]),
                    _mm_alignr_epi8(w[(j + 3) & 3], w[(j + 2) & 3], 4)),
      w[(j + 3) & 3]);
}

// Rounds 4j to 4j + 3.
SHA_TARGET inline void rounds(State &s, __m128i wk) {
  // One instruction does two rounds with the low two elements of `wk` and returns the new ABEF;
  // the old ABEF serves as the new CDGH. The two fields therefore swap roles after the first call
  // and are back in place after the second, for which 0x0E brings down the upper two elements.
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

SHA_TARGET inline __m128i round_constants(int j) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(kRound + 4 * j));
}

} // namespace

bool available() {
  unsigned a, b, c, d;
  // A zero return means the processor has no such CPUID leaf and the registers were not filled, so
  // it is tested before they are read.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
    return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

// Takes whole blocks only; padding is up to the caller. With `n` of 0 the state is stored back
// unchanged, which blocks_many() relies on for lanes with nothing left.
SHA_TARGET void blocks(std::uint32_t state[8], const unsigned char *data,
                       size_t n) {
  State s = load(state);
  for (; n > 0; --n, data += 64) {
    const State before = s;
    __m128i w[4];
    load_words(w, data);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      // The first sixteen rounds use the block's own words; from j = 4 on, each vector is replaced
      // by its successor just before its rounds need it.
      if (j >= 4)
        schedule(w, j);
      rounds(s, _mm_add_epi32(w[j & 3], round_constants(j)));
    }
    // SHA-2 adds the state from before the block to the result of its rounds; the sum is what the
    // next block starts from.
    s.abef = _mm_add_epi32(s.abef, before.abef);
    s.cdgh = _mm_add_epi32(s.cdgh, before.cdgh);
  }
  store(s, state);
}

SHA_TARGET void blocks_two(std::uint32_t a[8], const unsigned char *data_a,
                           std::uint32_t b[8], const unsigned char *data_b,
                           size_t n) {
  // Both states are held in registers until the end, so `a` and `b` must be different arrays:
  // otherwise the second store would overwrite the first.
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
      const __m128i k = round_constants(j);
      // The two messages alternate at every step, so that one's rounds can run while the other's
      // result is pending; two separate loops would lose that.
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

namespace {

// Sixteen messages at once, in the 512-bit vectors, for processors with
// AVX-512 and full-width units (about 3.2 GB/s on one core here, against
// 1.75 GB/s for two messages on the SHA instructions). Not on Windows, whose
// stack GCC does not align for 64-byte spills.
#if !defined(_WIN32)
// GCC 12 takes the intrinsics' own undefined start values for uninitialised
// reads (its bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define MANY_TARGET __attribute__((target("avx512f,avx512bw")))

// A 512-bit vector holds sixteen 32-bit words, one per lane, and __mmask16 has one bit for each.
constexpr size_t kLanes = 16;

// Lanes worth the vectors: below this many, two by two on the SHA
// instructions is faster.
constexpr int kFewestLanes = 9;

// The count is a template parameter because the intrinsic needs a compile-time constant.
template <int N> MANY_TARGET inline __m512i rotr(__m512i x) {
  return _mm512_ror_epi32(x, N);
}

// The sixteen lanes' j-th blocks as sixteen vectors of their words, each
// word big-endian: a 16 x 16 transposition of 32-bit elements.
MANY_TARGET inline void load_block_words(__m512i w[16],
                                         const unsigned char *const *p) {
  __m512i r[16], t[16];
  for (int i = 0; i < 16; ++i)
    r[i] = _mm512_loadu_si512(p[i]);
  // Interleaves words of neighbouring rows within each 128-bit quarter, since the unpack
  // instructions do not cross quarters.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // Afterwards quarter q of r[i + m] holds word 4q + m of rows i to i + 3: quarter 2 of r[1], for
  // example, has word 9 of rows 0 to 3.
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // The last two steps move whole quarters: 0x88 takes quarters 0 and 2 of each operand, 0xdd
  // quarters 1 and 3. Here rows 0-7 and rows 8-15 are gathered separately.
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0xdd);
  }
  // Joins the two halves, so that r[k] holds word k of all sixteen rows in lane order.
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xdd);
    r[i + 4] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0x88);
    r[i + 12] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0xdd);
  }
  const __m512i swap =
      _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  for (int i = 0; i < 16; ++i)
    w[i] = _mm512_shuffle_epi8(r[i], swap);
}

// One block of each lane; lanes outside `active` keep their state.
MANY_TARGET inline void many_block(__m512i s[8], const unsigned char *const *p,
                                   __mmask16 active) {
  __m512i w[16];
  load_block_words(w, p);
  __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6],
          h = s[7];
#pragma GCC unroll 64
  for (int j = 0; j < 64; ++j) {
    // `w` is a ring of the last sixteen words. At j = 16, w[0] still holds word 0 and is
    // overwritten with word 16, made from words 0, 1, 9 and 14.
    if (j >= 16) {
      const __m512i w15 = w[(j - 15) & 15], w2 = w[(j - 2) & 15];
      const __m512i s0 = _mm512_ternarylogic_epi32(
          rotr<7>(w15), rotr<18>(w15), _mm512_srli_epi32(w15, 3), 0x96);
      const __m512i s1 = _mm512_ternarylogic_epi32(
          rotr<17>(w2), rotr<19>(w2), _mm512_srli_epi32(w2, 10), 0x96);
      w[j & 15] = _mm512_add_epi32(_mm512_add_epi32(w[j & 15], s0),
                                   _mm512_add_epi32(w[(j - 7) & 15], s1));
    }
    // The last argument is the truth table of a three-input function: 0x96 is the exclusive or of
    // all three, 0xCA picks f where e is set and g elsewhere, and 0xE8 is the majority.
    const __m512i big_s1 =
        _mm512_ternarylogic_epi32(rotr<6>(e), rotr<11>(e), rotr<25>(e), 0x96);
    const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xCA);
    const __m512i t1 = _mm512_add_epi32(
        _mm512_add_epi32(h, big_s1),
        _mm512_add_epi32(
            ch, _mm512_add_epi32(w[j & 15], _mm512_set1_epi32(
                                                static_cast<int>(kRound[j])))));
    const __m512i big_s0 =
        _mm512_ternarylogic_epi32(rotr<2>(a), rotr<13>(a), rotr<22>(a), 0x96);
    const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi32(t1, _mm512_add_epi32(big_s0, maj));
  }
  const __m512i now[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i)
    s[i] = _mm512_mask_add_epi32(s[i], active, s[i], now[i]);
}

// Block j of a lane, or nothing once it has none left.
inline const unsigned char *block_of(const Lane &l, size_t j) {
  // With 3 data blocks and 1 end block, j = 0 to 2 lie in `data`, j = 3 is the start of `end`, and
  // j = 4 gives null. The subtraction below cannot wrap, as j is at least `blocks` there.
  if (j < l.blocks)
    return l.data + 64 * j;
  if (j - l.blocks < l.end_blocks)
    return l.end + 64 * (j - l.blocks);
  return nullptr;
}

// Up to kLanes lanes from block 0 while enough have blocks left; returns the
// block they all stand at.
MANY_TARGET size_t run_many(Lane *lanes, size_t n) {
  // Turned on its side against the lanes: row k holds state word k of every lane, ready to load as
  // one vector. `n` must not exceed kLanes, the length of a row.
  alignas(64) std::uint32_t words[8][kLanes] = {};
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 8; ++k)
      words[k][i] = lanes[i].state[k];
  __m512i s[8];
  for (int k = 0; k < 8; ++k)
    s[k] = _mm512_load_si512(words[k]);
  // Stands in for the block of a finished or absent lane, because load_block_words() reads 64
  // bytes through all sixteen pointers. What comes of it is dropped by the mask.
  alignas(64) static const unsigned char nothing[64] = {};
  size_t j = 0;
  for (;; ++j) {
    const unsigned char *p[kLanes];
    __mmask16 active = 0;
    int count = 0;
    for (size_t i = 0; i < kLanes; ++i) {
      p[i] = i < n ? block_of(lanes[i], j) : nullptr;
      if (p[i]) {
        active = static_cast<__mmask16>(active | (1u << i));
        ++count;
      } else {
        p[i] = nothing;
      }
    }
    // Tested before block j is run, so the returned j counts the blocks done. A lane that ended
    // earlier has done only its own, which the caller allows for.
    if (count < kFewestLanes)
      break;
    many_block(s, p, active);
  }
  for (int k = 0; k < 8; ++k)
    _mm512_store_si512(words[k], s[k]);
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 8; ++k)
      lanes[i].state[k] = words[k][i];
  return j;
}

bool has_many() {
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

} // namespace

size_t many_lanes() {
#if !defined(_WIN32)
  // Worked out once, on the first call. available() is needed as well as the vectors, since
  // blocks_many() finishes its leftovers on the SHA instructions.
  static const size_t lanes = available() && has_many() ? kLanes : 0;
  return lanes;
#else
  return 0;
#endif
}

// Needs available() even where many_lanes() is 0, as the pairs run on blocks_two() and blocks().
// The lanes' pointers and counts are used up along the way; the results are in the arrays their
// `state` points to.
void blocks_many(Lane *lanes, size_t n) {
  // Longest first: the vectors stay full the longest, and the pairs below
  // are of lengths near each other.
  std::sort(lanes, lanes + n, [](const Lane &x, const Lane &y) {
    return x.blocks + x.end_blocks > y.blocks + y.end_blocks;
  });
#if !defined(_WIN32)
  if (many_lanes() > 0 && n >= static_cast<size_t>(kFewestLanes)) {
    for (size_t at = 0; at < n; at += kLanes) {
      const size_t here = std::min(kLanes, n - at);
      // Of 20 lanes, 16 go through the vectors and the last 4 are left to the pairs; of 25, the
      // remaining 9 still make a group.
      if (here < static_cast<size_t>(kFewestLanes))
        break;
      const size_t done = run_many(lanes + at, here);
      for (size_t i = at; i < at + here; ++i) {
        Lane &l = lanes[i];
        // Splits the common count between data and end blocks. A lane of 3 and 1 after 10 steps
        // has 3 and 1 done and nothing left; after 2 steps it has 1 data block and its end block
        // to go.
        const size_t data_done = std::min(done, l.blocks);
        l.data += 64 * data_done;
        l.blocks -= data_done;
        const size_t end_done = std::min(done - data_done, l.end_blocks);
        l.end += 64 * end_done;
        l.end_blocks -= end_done;
      }
    }
  }
#endif
  // What is left, two lanes at a time for the blocks both have.
  for (size_t i = 0; i < n; i += 2) {
    Lane &x = lanes[i];
    if (i + 1 < n) {
      Lane &y = lanes[i + 1];
      // Data blocks in step, then each message's rest alone.
      const size_t both = std::min(x.blocks, y.blocks);
      blocks_two(x.state, x.data, y.state, y.data, both);
      x.data += 64 * both;
      x.blocks -= both;
      y.data += 64 * both;
      y.blocks -= both;
      blocks(y.state, y.data, y.blocks);
      blocks(y.state, y.end, y.end_blocks);
    }
    // Also handles the last lane of an odd count, which has no partner and runs here from wherever
    // the vectors left it.
    blocks(x.state, x.data, x.blocks);
    blocks(x.state, x.end, x.end_blocks);
  }
}

#else

// On other processors available() is false and many_lanes() is 0, so a caller that asks first does
// not reach the functions that abort.
bool available() { return false; }
void blocks(std::uint32_t *, const unsigned char *, size_t) { std::abort(); }
void blocks_two(std::uint32_t *, const unsigned char *, std::uint32_t *,
                const unsigned char *, size_t) {
  std::abort();
}
size_t many_lanes() { return 0; }
void blocks_many(Lane *, size_t) { std::abort(); }

#endif

} // namespace scan::sha224
