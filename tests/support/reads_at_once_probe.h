// What a limit on reads at once allows now, which only its tests ask.
#pragma once

#include "concurrency/reads_at_once.h"

#include <mutex>

namespace testsupport {

struct ReadsAtOnceProbe {
  // How many reads may wait on the disk at once now.
  static unsigned allowed(const concurrency::ReadsAtOnce &reads) {
    std::lock_guard<std::mutex> lock(reads.m_);
    return reads.allowed_;
  }
};

} // namespace testsupport
