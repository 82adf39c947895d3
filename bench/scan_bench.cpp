// Times the phases of the scan alone, without the window: listing and file
// test, choice of the files worth a fingerprint, fingerprints, search.
#include "platform/platform.h"
#include "scan/ahead.h"
#include "scan/scan.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [READERS]\n", argv[0]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  auto t0 = Clock::now();
  std::vector<scan::File> files = scan::list_regular_files(argv[1]);
  auto t1 = Clock::now();
  unsigned readers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                              : platform::reader_threads();
  scan::DiskTurn disk;
  scan::DiskTurn *turn = scan::disk_turn_for(files, disk);
  std::vector<char> wanted = scan::worth_fingerprinting(files, readers, turn);
  auto t2 = Clock::now();
  std::vector<scan::Fingerprint> fingerprints(files.size());
  size_t hashed = 0;
  {
    scan::FingerprintsAhead ahead(files, wanted, readers, turn);
    for (size_t k = 0; k < files.size(); ++k)
      if (wanted[k]) {
        fingerprints[k] = ahead.take(k);
        ++hashed;
      }
  }
  auto t3 = Clock::now();
  auto copies = scan::find_copies(files, fingerprints);
  auto t4 = Clock::now();
  std::printf("{\"files\": %zu, \"hashed\": %zu, \"copies\": %zu, "
              "\"readers\": %u, \"list_ms\": %.1f, \"choose_ms\": %.1f, "
              "\"hash_ms\": %.1f, \"search_ms\": %.1f}\n",
              files.size(), hashed, copies.size(), readers, ms(t0, t1),
              ms(t1, t2), ms(t2, t3), ms(t3, t4));
}
