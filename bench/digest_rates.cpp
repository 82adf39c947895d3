// What one processor does per second with the bytes a check must read: copy
// them from the page cache, and digest them one, two or sixteen messages at
// a time with the program's own SHA-224 and with libcrypto's. The floor of a
// folder follows from these and the bytes it must read and digest.
#include "scan/digest.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Best of a few rounds, in bytes per second: the least disturbed one.
template <class Round> double best_rate(double bytes, Round round) {
  double best = 0;
  for (int r = 0; r < 7; ++r) {
    const auto a = Clock::now();
    round();
    const double s = std::chrono::duration<double>(Clock::now() - a).count();
    best = std::max(best, bytes / s);
  }
  return best;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE (of 64 MiB or more, in memory)\n",
                 argv[0]);
    return 2;
  }
  constexpr size_t kPiece = 64 * 1024, kBytes = 64 << 20;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  std::vector<unsigned char> buf(kPiece);
  const double read = best_rate(kBytes, [&] {
    for (off_t at = 0; at < static_cast<off_t>(kBytes); at += kPiece)
      if (pread(fd, buf.data(), kPiece, at) != static_cast<ssize_t>(kPiece))
        std::exit(1);
  });
  close(fd);
  scan::prepare_digests();
  // Sixteen pieces, digested over and over: in the cache, as a piece just
  // read is.
  std::vector<std::vector<unsigned char>> pieces(
      16, std::vector<unsigned char>(kPiece));
  for (size_t i = 0; i < pieces.size(); ++i)
    for (size_t j = 0; j < kPiece; ++j)
      pieces[i][j] = static_cast<unsigned char>(i * 131 + j * 7);
  const size_t rounds = kBytes / kPiece / 16;
  const auto rate_of = [&](size_t at_once) {
    std::vector<scan::Digest> d(at_once);
    std::vector<scan::Digest *> p;
    std::vector<const unsigned char *> data;
    std::vector<size_t> n(at_once, kPiece);
    for (size_t i = 0; i < at_once; ++i) {
      p.push_back(&d[i]);
      data.push_back(pieces[i].data());
    }
    return best_rate(static_cast<double>(rounds * 16 * kPiece), [&] {
      for (size_t r = 0; r < rounds * 16 / at_once; ++r)
        scan::add_many(p.data(), data.data(), n.data(), at_once);
    });
  };
  const double one = rate_of(1), two = rate_of(2), sixteen = rate_of(16);
  scan::use_library_digests(true);
  const double library = rate_of(1);
  std::printf("{\"read\": %.3g, \"one\": %.3g, \"two\": %.3g, \"sixteen\": "
              "%.3g, \"libcrypto\": %.3g}\n",
              read, one, two, sixteen, library);
  return 0;
}
