// A loop whose items run on a few threads at once.
#pragma once

#include <cstddef>
#include <functional>

namespace concurrency {

// Runs fn(i) for every i below `count` on up to `threads` threads, the
// caller's among them; on fewer when the system gives no more.
void parallel_for(size_t count, unsigned threads,
                  const std::function<void(size_t)> &fn);

} // namespace concurrency
