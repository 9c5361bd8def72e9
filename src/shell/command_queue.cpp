/*
 * Runs posted jobs on worker threads that share one deque. mu_ guards the deque, the stop flag and
 * the count of running jobs, while the jobs themselves run with the lock released.
 */
#include "shell/command_queue.hpp"

#include <algorithm>

#include "crash.hpp"

namespace corvel::shell {

CommandQueue::~CommandQueue() {
  if (threads_.empty() || stop()) return;
  for (auto& t : threads_) t.detach();  // a busy job outlives us; the process is ending
}

void CommandQueue::start(unsigned threads) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { loop(); });
}

void CommandQueue::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

bool CommandQueue::stop() {
  // Jobs swapped in here are destroyed after mu_ is released, so a captured object whose
  // destructor calls post() cannot deadlock.
  std::deque<std::function<void()>> dropped;
  bool busy = false;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    busy = busy_ > 0;
  }
  cv_.notify_all();
  if (busy) return false;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return true;
}

void CommandQueue::loop() {
  install_thread_signal_stack();
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
    }
    job();
    // Frees the captures while busy_ still counts this job, so stop() cannot find the queue idle
    // before they are gone.
    job = nullptr;
    std::lock_guard lk(mu_);
    --busy_;
  }
}

unsigned picture_worker_count() {
  // hardware_concurrency() may answer 0: 0 gives 2, 6 gives 3, 16 gives 4.
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

}  // namespace corvel::shell
