// Seams of the platform layer for the tests, and what its implementations
// read of them.
#pragma once

namespace platform {

// Makes ReadFile::read_if_cached answer as some kernels and sandboxes do.
enum class CacheProbe {
  system,      // ask the system
  ends_early,  // answer 0, as Linux 5.9 and 5.10 can before the end
  refused,     // fail, as under a seccomp filter
  short_reads, // read at most a few bytes at a time
};
void set_cache_probe(CacheProbe probe);
CacheProbe cache_probe();

// Returns once every handle given to close_in_background is closed and the
// thread that closed them has ended, so that a test may fork.
void finish_background_closes();

} // namespace platform
