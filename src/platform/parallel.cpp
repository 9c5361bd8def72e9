/*
 * Spreads numbered tasks over a pool of threads, the caller working alongside them. They share one
 * atomic counter from which each thread draws its next index, so a slow task holds up only its own
 * thread.
 */
#include "platform/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::platform {

namespace {
std::atomic<unsigned> g_limit{0};
}

unsigned worker_limit() {
  const unsigned set = g_limit.load();
  if (set > 0) return set;
  return std::max(1u, std::thread::hardware_concurrency());
}

void set_worker_limit(unsigned threads) {
  g_limit.store(threads);
}

void parallel_for(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  // No more threads than tasks: 3 tasks under a limit of 8 give 3 threads, two in the pool plus
  // the caller.
  const size_t threads = std::min<size_t>(worker_limit(), count);
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto work = [&] {
    while (true) {
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        task(i);
      } catch (...) {
        std::lock_guard lk(failure_mu);
        if (!failure) failure = std::current_exception();
        // Moving the counter to the end makes every later draw stop; tasks already running still
        // finish.
        next.store(count);
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked: the ones running and this one finish the work.
  }
  work();
  for (auto& th : pool) th.join();
  // Read without the lock, since the joins above have ended every other writer.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvel::platform
