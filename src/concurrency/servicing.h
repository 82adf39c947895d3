// Work on a thread of its own while this one services the window.
#pragma once

#include <chrono>
#include <functional>

namespace concurrency {

// How often a wait calls its service function: in the scan, the window's.
inline constexpr std::chrono::milliseconds kServiceEvery{15};

// Runs `work` on a thread of its own while this one calls `service` every
// kServiceEvery; on this thread when none can be started. Throws what `work`
// throws, or, once `work` is done, Cancelled when `service` said to stop.
void run_while_servicing(const std::function<void()> &work,
                         const std::function<bool()> &service);

} // namespace concurrency
