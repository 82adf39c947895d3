// Work on a thread of its own while the window is serviced.
#include "scan/failure.h"
#include "scan/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

TEST(Servicing, TheWindowIsServicedWhileWorkGoesOnAndCanStopIt) {
  int calls = 0;
  // Returning true lets the work go on; its 100 ms must leave room for at least three calls.
  scan::run_while_servicing(
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
      [&] { return ++calls > 0; });
  EXPECT_GE(calls, 3);

  // An exception thrown by the work must reach the caller with its type kept.
  EXPECT_THROW(
      scan::run_while_servicing([] { throw std::runtime_error("boom"); },
                                [] { return true; }),
      std::runtime_error);
  bool finished = false;
  // Refusing does not cut the work short: Cancelled may come out only after the 40 ms have passed
  // and finished is set.
  EXPECT_THROW(scan::run_while_servicing(
                   [&] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(40));
                     finished = true;
                   },
                   [] { return false; }),
               scan::Cancelled);
  EXPECT_TRUE(finished) << "the work is always waited for";
}

} // namespace
