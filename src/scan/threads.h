// The scan's threads, from the floor below it under the names the scan uses.
#pragma once

#include "concurrency/count.h"
#include "concurrency/parallel_for.h"
#include "concurrency/servicing.h"
#include "concurrency/thread_pool.h"

namespace scan {

using concurrency::Count;
using concurrency::finish_idle_threads;
using concurrency::JoinHandle;
using concurrency::kServiceEvery;
using concurrency::parallel_for;
using concurrency::run_while_servicing;
using concurrency::start_threads;

} // namespace scan
