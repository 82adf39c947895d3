// SHA-224 digests against libcrypto's own, however the bytes come.
#include "scan/digest.h"
#include "scan/sha224.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <vector>

namespace {

scan::Fingerprint library_digest(const unsigned char *data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data, n, md, &len, EVP_sha224(), nullptr), 1);
  return scan::Fingerprint::of_digest(md);
}

// Restores the digests' choice of rounds at the end of a test.
struct Rounds {
  ~Rounds() { scan::use_library_digests(false); }
};

// Lengths about a block's edges and the end's (a length field fits after 55
// bytes, not after 56), over several reads, and one read's worth plus some.
const size_t kLengths[] = {0,   1,   55,  56,   57,   63,    64,    65,    119,
                           120, 127, 128, 1000, 8191, 65536, 65553, 200003};

TEST(Digest, AgreesWithTheLibraryWhoeverRunsTheRounds) {
  const Rounds restore;
  std::mt19937 rng(3);
  std::vector<unsigned char> bytes(210000);
  for (unsigned char &b : bytes)
    b = static_cast<unsigned char>(rng());
  const auto piece = [&](size_t left) {
    return std::min<size_t>(left, rng() % 3 == 0 ? rng() % 130 : rng() % 9000);
  };
  std::vector<bool> library_only{true};
  if (scan::sha224::available())
    library_only.push_back(false);
  else
    std::printf("this processor has no SHA instructions: only libcrypto's "
                "rounds are tested\n");
  for (bool library : library_only) {
    scan::use_library_digests(library);
    for (size_t i = 0; i < std::size(kLengths); ++i) {
      const size_t n = kLengths[i];
      SCOPED_TRACE((library ? "libcrypto, " : "instructions, ") +
                   std::to_string(n) + " bytes");
      const unsigned char *data = bytes.data();
      const scan::Fingerprint want = library_digest(data, n);

      scan::Digest whole;
      whole.add(data, n);
      EXPECT_EQ(whole.finish(), want);
      whole.reset();
      whole.add(data, n);
      EXPECT_EQ(whole.finish(), want) << "after reset()";

      // In pieces of every size, and a copy taken halfway that goes on in
      // other pieces.
      scan::Digest pieces, copy;
      size_t at = 0;
      while (at < n / 2) {
        const size_t k = piece(n / 2 - at);
        pieces.add(data + at, k);
        at += k;
      }
      copy.copy_from(pieces);
      for (size_t a = at, c = at; a < n || c < n;) {
        const size_t ka = piece(n - a), kc = piece(n - c);
        pieces.add(data + a, ka);
        copy.add(data + c, kc);
        a += ka;
        c += kc;
      }
      EXPECT_EQ(pieces.finish(), want);
      EXPECT_EQ(copy.finish(), want) << "the copy";

      // Side by side with a message of another length from elsewhere, each
      // in pieces of its own, in or out of step with the other's blocks.
      const size_t other_n = kLengths[(i + 5) % std::size(kLengths)];
      const unsigned char *other = bytes.data() + 7;
      scan::Digest a, b;
      for (size_t x = 0, y = 0; x < n || y < other_n;) {
        const size_t kx = piece(n - x), ky = piece(other_n - y);
        scan::Digest *const both[] = {&a, &b};
        const unsigned char *const at[] = {data + x, other + y};
        const size_t lengths[] = {kx, ky};
        scan::add_many(both, at, lengths, 2);
        x += kx;
        y += ky;
      }
      EXPECT_EQ(a.finish(), want);
      EXPECT_EQ(b.finish(), library_digest(other, other_n))
          << "the other, of " << other_n << " bytes";
    }
  }
}

// Many whole messages at once: counts that fill the wide vectors, leave a
// few lanes over for the pairs, or never reach them; lengths mixed about the
// block edges so that lanes run out at different blocks.
TEST(Digest, ManyAtOnceAgreeWithTheLibrary) {
  const Rounds restore;
  std::mt19937 rng(5);
  std::vector<unsigned char> bytes(70000);
  for (unsigned char &b : bytes)
    b = static_cast<unsigned char>(rng());
  for (bool library : {true, false}) {
    scan::use_library_digests(library);
    for (size_t count : {1, 2, 3, 8, 9, 16, 17, 25, 40}) {
      SCOPED_TRACE((library ? "libcrypto, " : "instructions, ") +
                   std::to_string(count) + " messages");
      std::vector<const unsigned char *> data(count);
      std::vector<size_t> size(count);
      for (size_t i = 0; i < count; ++i) {
        size[i] = count == 16  ? 4096 // all lanes to the end
                  : i % 3 == 0 ? kLengths[(i / 3) % 14]
                               : rng() % (i % 3 == 1 ? 300 : 66000);
        data[i] = bytes.data() + rng() % (bytes.size() - size[i]);
      }
      std::vector<scan::Fingerprint> got(count);
      scan::digest_each(data.data(), size.data(), count, got.data());
      for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(got[i], library_digest(data[i], size[i]))
            << "message " << i << ", " << size[i] << " bytes";
    }
  }
}

} // namespace
