// Threads that, their body done, wait a moment for the next one.
#pragma once

#include <functional>

namespace platform {

// Runs `body` on a thread that has just finished another, or on a new one.
// A thread waits 20 ms for its next body before it ends: a scan starts some
// thirty, phase after phase, and on a virtual machine each start and end
// costs about 60 us, as much as the file tests of twenty files; yet none is
// left once the work is over. Throws std::system_error when the system gives
// no thread. The body must not throw.
void run_on_lingering_thread(std::function<void()> body);

// Starts threads now, up to `count` in all, and keeps that many from then on:
// they wait for bodies without a time limit, blocked, so that a program's
// first use of them, and one after a pause, pays no start. Throws
// std::system_error when the system gives no thread.
void keep_lingering_threads(size_t count);

// Ends the waiting threads now and returns once every thread has ended,
// those at work included, so that a test may fork; threads started later
// are kept as before.
void finish_lingering_threads();

} // namespace platform
