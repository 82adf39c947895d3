// Times the scan alone, without the window, and what a removal adds to it
// before any deletion: reading each copy and the file kept for it again and
// comparing their bytes.
#include "platform/platform.h"
#include "scan/read.h"
#include "scan/remove.h"
#include "scan/scan.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Notes when the listing ended and when the last fingerprint was taken.
class Phases : public scan::Observer {
public:
  void files_listed(size_t) override { listed = Clock::now(); }
  void file_started(const scan::File &) override {}
  void file_finished(size_t, size_t) override {}
  void list_written() override { hashed = Clock::now(); }
  Clock::time_point listed, hashed;
};

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [--compare]\n", argv[0]);
    return 2;
  }
  const bool compare = argc > 2 && std::string(argv[2]) == "--compare";
  int null_fd = open("/dev/null", O_WRONLY);
  Phases phases;
  // As the program does at start-up, before any press.
  scan::prepare();
  const auto t0 = Clock::now();
  const scan::Result r = scan::run(argv[1], phases, null_fd);
  const auto t1 = Clock::now();
  size_t hashed = 0, equal = 0;
  for (const scan::Fingerprint &fp : r.fingerprints)
    hashed += fp.is_digest();
  if (compare)
    for (const scan::Copy &c : r.copies) {
      scan::Outcome<platform::ReadFile> a =
          scan::open_listed(*r.folder, r.files[c.index]);
      scan::Outcome<platform::ReadFile> b =
          scan::open_listed(*r.folder, r.files[c.kept]);
      equal += a && b && scan::same_content(*a, *b, r.files[c.index].id.size);
    }
  const auto t2 = Clock::now();
  std::printf("{\"files\": %zu, \"hashed\": %zu, \"copies\": %zu, "
              "\"list_ms\": %.1f, \"hash_ms\": %.1f, \"search_ms\": %.1f, "
              "\"scan_ms\": %.1f, \"compare_ms\": %.1f, \"equal\": %zu}\n",
              r.files.size(), hashed, r.copies.size(), ms(t0, phases.listed),
              ms(phases.listed, phases.hashed), ms(phases.hashed, t1),
              ms(t0, t1), ms(t1, t2), equal);
  close(null_fd);
}
