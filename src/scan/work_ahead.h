// Work on a few threads while the caller's thread goes on servicing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace scan {

// How often a waiting scan asks its observer to service the window.
inline constexpr std::chrono::milliseconds kServiceEvery{15};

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
