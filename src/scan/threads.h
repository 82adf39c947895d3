// The scan's threads: started as the system allows, waited for while serviced.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace scan {

// How often a waiting scan asks its observer to service the window.
inline constexpr std::chrono::milliseconds kServiceEvery{15};

// Starts up to `count` threads that each run `body`. Where the system refuses
// one (a limit on threads or memory), the scan goes on with those started so
// far, maybe none; every caller has a way to do the work without them. The
// caller joins what it gets.
std::vector<std::thread> start_threads(size_t count,
                                       const std::function<void()> &body);

// Runs `work` on a thread of its own while this one calls `service` every
// kServiceEvery; on this thread when none can be started. Throws what `work`
// throws, or, once `work` is done, when `service` said to stop.
void run_while_servicing(const std::function<void()> &work,
                         const std::function<bool()> &service);

// Runs fn(i) for every i below `count` on up to `threads` threads, the
// caller's among them; on fewer when the system gives no more.
void parallel_for(size_t count, unsigned threads,
                  const std::function<void(size_t)> &fn);

} // namespace scan
