// The floor for a check: SHA-224 over given files, or given pieces of files,
// on N threads, nothing else.
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Both the size of each worker's buffer and the most one read asks for. digest_piece gets a bare
// pointer, so its caller must supply at least this many bytes.
constexpr size_t kReadSize = 64 * 1024;

// An empty path means no failure. That test is reliable because read_list drops empty entries and
// parse_piece refuses an empty path.
struct Failure {
  std::string path;
  std::string reason;
};

// Digesting is bound by the processors: as many threads as the process may
// run on, at most 8, as many as the scan can keep busy digesting.
unsigned default_threads() {
  // Zero stands for "not known yet": each later source is asked only if the one before gave
  // nothing, and hardware_concurrency may itself return 0.
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0)
    n = std::thread::hardware_concurrency();
  if (n == 0)
    n = 1;
  return n < 8 ? n : 8;
}

// What to digest: a whole file, or `length` bytes from `offset`.
struct Piece {
  std::string path;
  long long offset = 0;
  // Only whole-file mode keeps the -1, since parse_piece refuses negative lengths.
  long long length = -1; // to the end
};

// Returns the bytes digested, or -1 with `failure` set.
long long digest_piece(const Piece &piece, EVP_MD_CTX *ctx, unsigned char *buf,
                       Failure &failure) {
  const std::string &path = piece.path;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure = {path, std::strerror(errno)};
    return -1;
  }
  // Seeking past the end of a regular file succeeds; the first read then returns 0 and the piece
  // counts as 0 bytes.
  if (piece.offset > 0 && lseek(fd, piece.offset, SEEK_SET) < 0) {
    failure = {path, std::strerror(errno)};
    close(fd);
    return -1;
  }
  // Initialising again drops the previous piece's state, which lets a worker use one context for
  // all its pieces.
  EVP_DigestInit_ex(ctx, EVP_sha224(), nullptr);
  long long total = 0;
  for (;;) {
    size_t want = kReadSize;
    // The last read is cut to what is left: a length of 100000 asks for 65536 bytes, then 34464,
    // then 0, which ends the loop. Short reads only add rounds.
    if (piece.length >= 0 &&
        static_cast<unsigned long long>(piece.length - total) < want)
      want = static_cast<size_t>(piece.length - total);
    if (want == 0)
      break;
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      failure = {path, std::strerror(errno)};
      close(fd);
      return -1;
    }
    // A file that ends before the requested length is no failure; the total returned is then
    // smaller than the length.
    if (n == 0)
      break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    total += n;
  }
  // The digest itself is thrown away, but finishing it belongs to the work being timed.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  close(fd);
  return total;
}

// Paths separated by NUL bytes, or by line breaks when there is no NUL.
std::vector<std::string> read_list(std::istream &in) {
  std::string all((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  // A single NUL anywhere makes every line break part of a name, so paths containing line breaks
  // need a NUL-separated list.
  const char sep = all.find('\0') != std::string::npos ? '\0' : '\n';
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(sep, start);
    if (end == std::string::npos)
      end = all.size();
    // Doubled separators yield no empty path: "a\n\nb" gives "a" and "b".
    if (end > start)
      paths.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return paths;
}

// "OFFSET LENGTH PATH"; false if the record is not of that form.
bool parse_piece(const std::string &record, Piece &piece) {
  char *end = nullptr;
  piece.offset = std::strtoll(record.c_str(), &end, 10);
  if (end == record.c_str() || *end != ' ')
    return false;
  const char *rest = end + 1;
  piece.length = std::strtoll(rest, &end, 10);
  if (end == rest || *end != ' ' || piece.offset < 0 || piece.length < 0)
    return false;
  // Everything after the second space is the path, spaces included: "4096 100 /a b" gives offset
  // 4096, length 100 and path "/a b".
  piece.path = end + 1;
  return !piece.path.empty();
}

} // namespace

int main(int argc, char **argv) {
  unsigned threads = default_threads();
  bool ranges = false;
  const char *list = "-";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A trailing -t without a value falls through to the usage message, while a lone "-" is taken
    // as the list name for standard input.
    if (arg == "-t" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "-r") {
      ranges = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "usage: %s [-t THREADS] [-r] [LIST|-]\n", argv[0]);
      return 2;
    } else {
      list = argv[i];
    }
  }
  // Catches -t 0 and a value that is not a number; worker 0 runs in any case and needs its slot in
  // failures.
  if (threads == 0)
    threads = 1;

  std::vector<std::string> paths;
  if (std::string(list) == "-") {
    paths = read_list(std::cin);
  } else {
    std::ifstream in(list, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s: %s\n", list, std::strerror(errno));
      return 2;
    }
    paths = read_list(in);
  }
  std::vector<Piece> pieces(paths.size());
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!ranges) {
      pieces[k].path = std::move(paths[k]);
    } else if (!parse_piece(paths[k], pieces[k])) {
      std::fprintf(stderr, "not OFFSET LENGTH PATH: %s\n", paths[k].c_str());
      return 2;
    }
  }

  std::atomic<size_t> next{0};
  std::atomic<long long> bytes{0};
  std::atomic<bool> failed{false};
  // One slot per worker, written only by its owner and read after the joins, so no lock is needed.
  std::vector<Failure> failures(threads);
  auto work = [&](unsigned t) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(
        EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<unsigned char> buf(kReadSize);
    long long mine = 0;
    // Taking the index and advancing it is one atomic step, so no piece is digested twice. After a
    // failure the other workers finish their current piece and take no more.
    for (size_t k; !failed && (k = next++) < pieces.size();) {
      long long n = digest_piece(pieces[k], ctx.get(), buf.data(), failures[t]);
      if (n < 0) {
        failed = true;
        break;
      }
      mine += n;
    }
    bytes += mine;
  };

  // The list is already read and parsed here, so the time covers starting the threads, digesting
  // and joining.
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread works as worker 0.
  for (unsigned t = 1; t < threads; ++t)
    pool.emplace_back(work, t);
  work(0);
  for (auto &th : pool)
    th.join();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();

  // Reports the first failure in slot order, not in time, and prints no figures for an incomplete
  // run.
  for (const Failure &f : failures)
    if (!f.path.empty()) {
      std::fprintf(stderr, "cannot read %s: %s\n", f.path.c_str(),
                   f.reason.c_str());
      return 1;
    }
  std::printf("{\"seconds\": %.6f, \"files\": %zu, \"bytes\": %lld, "
              "\"threads\": %u}\n",
              seconds, pieces.size(), bytes.load(), threads);
  return 0;
}
