// The workers behind the page's commands: one worker keeps the posted order, several run at once.
#include "shell/command_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::shell {
namespace {

// A job counts as busy until it has returned, a moment after it signalled; a queue destroyed while
// busy leaves its worker running, so each test stops its queue first.
bool stop_when_idle(CommandQueue& q) {
  for (int i = 0; i < 5000; ++i) {
    if (q.stop()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(CommandQueue, OneWorkerRunsJobsInTheOrderPosted) {
  std::vector<int> seen;
  std::mutex mu;
  std::promise<void> last;
  {
    CommandQueue q;
    q.start();
    for (int i = 0; i < 50; ++i) {
      q.post([&, i] {
        std::lock_guard lk(mu);
        seen.push_back(i);
      });
    }
    q.post([&] { last.set_value(); });
    last.get_future().wait();
    ASSERT_TRUE(stop_when_idle(q));
  }
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
}

TEST(CommandQueue, SeveralWorkersRunJobsAtOnceAndStopJoinsThem) {
  CommandQueue q;
  q.start(3);
  // The first job waits for the second: with one worker this would never end.
  std::promise<void> second_ran, first_done;
  q.post([&] {
    second_ran.get_future().wait();
    first_done.set_value();
  });
  q.post([&] { second_ran.set_value(); });
  auto done = first_done.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(stop_when_idle(q));
  bool ran_after_stop = false;
  q.post([&] { ran_after_stop = true; });
  EXPECT_FALSE(ran_after_stop);
}

}  // namespace
}  // namespace corvel::shell
