#include "shell/command_queue.hpp"

#include "crash.hpp"

namespace corvel::shell {

CommandQueue::~CommandQueue() {
  if (thread_.joinable() && stop()) return;
  if (thread_.joinable()) thread_.detach();  // a busy job outlives us; the process is ending
}

void CommandQueue::start() {
  thread_ = std::thread([this] { loop(); });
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
  std::deque<std::function<void()>> dropped;
  bool busy = false;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    busy = busy_;
  }
  cv_.notify_all();
  if (busy) return false;
  if (thread_.joinable()) thread_.join();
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
      busy_ = true;
    }
    job();
    job = nullptr;
    std::lock_guard lk(mu_);
    busy_ = false;
  }
}

}  // namespace corvel::shell
