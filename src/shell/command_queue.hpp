#pragma once
// Worker threads for posted jobs: one runs them one after another, in the order they were posted;
// several share them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::shell {

class CommandQueue {
 public:
  CommandQueue() = default;
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  ~CommandQueue();

  // Starts `threads` workers; with more than one, jobs may end out of the order they were posted.
  void start(unsigned threads = 1);
  void post(std::function<void()> job);
  // Drops the jobs not yet started and ends the threads. Answers false, leaving the threads
  // running, when a job is still busy.
  bool stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  unsigned busy_ = 0;
  std::vector<std::thread> threads_;
};

// How many workers the window gives pictures: half the cores, two to four, so that decoding never
// takes the whole machine and one slow picture does not hold up the others.
unsigned picture_worker_count();

}  // namespace corvel::shell
