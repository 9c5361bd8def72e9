#pragma once
// Runs independent tasks over every core; each task writes only its own result slot, so the
// outcome never depends on how the work was spread.
#include <cstddef>
#include <functional>

namespace corvel::platform {

// Calls task(i) for every i in [0, count) on up to worker_limit() threads and returns when all
// are done. The first exception a task throws is rethrown here after every thread has stopped.
void parallel_for(size_t count, const std::function<void(size_t)>& task);

// The number of threads parallel_for uses: the hardware's, unless set (0 restores the default).
unsigned worker_limit();
void set_worker_limit(unsigned threads);

}  // namespace corvel::platform
