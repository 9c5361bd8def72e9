#include "util/memory_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "colors.hpp"
#include "image.hpp"
#include "image_fixtures.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

// Waits, without a clock, until `n` requests are queued in the budget.
void until_waiting(const MemoryBudget& budget, uint64_t n) {
  while (budget.waiting() != n) std::this_thread::yield();
}

TEST(MemoryBudget, RequestsWaitUntilTheyFitAndInArrivalOrder) {
  MemoryBudget budget(100);
  MemoryBudget::Hold first = budget.acquire(30);
  EXPECT_EQ(budget.in_use(), 30u);
  std::atomic<int> order{0};
  int big_at = 0, small_at = 0;
  std::thread big([&] {
    MemoryBudget::Hold h = budget.acquire(80);
    big_at = ++order;
  });
  until_waiting(budget, 1);
  // 30 would fit beside the first 30, but the 80 asked first; and it cannot sit beside the 80.
  std::thread small([&] {
    MemoryBudget::Hold h = budget.acquire(30);
    small_at = ++order;
  });
  until_waiting(budget, 2);
  EXPECT_EQ(order.load(), 0);
  first.reset();
  big.join();
  small.join();
  EXPECT_EQ(big_at, 1);
  EXPECT_EQ(small_at, 2);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, RequestLargerThanTheBudgetRunsAlone) {
  MemoryBudget budget(100);
  MemoryBudget::Hold other = budget.acquire(10);
  std::atomic<bool> got{false};
  std::thread huge([&] {
    MemoryBudget::Hold h = budget.acquire(250);
    got = true;
    EXPECT_EQ(budget.in_use(), 250u);
  });
  until_waiting(budget, 1);
  EXPECT_FALSE(got.load());
  other.reset();
  huge.join();
  EXPECT_TRUE(got.load());
  MemoryBudget::Hold moved = budget.acquire(30);
  MemoryBudget::Hold target = std::move(moved);
  EXPECT_EQ(budget.in_use(), 30u);
  target = MemoryBudget::Hold();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, FullSizeDecodesWaitForTheSharedBudgetAndGiveTheSameColour) {
  TempDir tmp;
  const PixelFn px = [](uint32_t x, uint32_t) { return x % 2 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 128}; };
  write_tiff(tmp / "a.tif", 64, 64, px);
  write_file(tmp / "cut.tif", read_file(tmp / "a.tif").substr(0, 300));
  const auto alone = dominant_color(tmp / "a.tif");
  ASSERT_TRUE(alone.has_value());
  MemoryBudget& budget = image_decode_budget();
  EXPECT_EQ(budget.in_use(), 0u);
  std::optional<DominantColor> waited;
  {
    // Everything held elsewhere: the decode waits for it rather than failing.
    MemoryBudget::Hold all = budget.acquire(budget.limit());
    std::atomic<bool> done{false};
    std::thread decode([&] {
      waited = dominant_color(tmp / "a.tif");
      done = true;
    });
    while (budget.waiting() == 0 && !done) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    all.reset();
    decode.join();
  }
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->color, alone->color);
  // A failed decode gives its share back too.
  EXPECT_FALSE(dominant_color(tmp / "cut.tif").has_value());
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, BigProgressiveJpegsHoldTheirCoefficientsOneAtATime) {
  TempDir tmp;
  // 6000 x 6000 without chroma subsampling: 750 x 750 blocks of 64 two-byte coefficients, three
  // components, held until the last scan. Two of them at once would not fit the budget.
  write_jpeg(tmp / "big.jpg", 6000, 6000, uniform(30, 90, 200), false, 95, true);
  const uint64_t coefficients = uint64_t{750} * 750 * 64 * 2 * 3;
  MemoryBudget& budget = image_decode_budget();
  ASSERT_EQ(budget.in_use(), 0u);
  std::atomic<int> running{2};
  std::optional<DominantColor> colours[2];
  std::vector<std::thread> decodes;
  for (auto& colour : colours) {
    decodes.emplace_back([&] {
      colour = dominant_color(tmp / "big.jpg");
      --running;
    });
  }
  uint64_t most = 0;
  while (running > 0) {
    most = std::max(most, budget.in_use());
    std::this_thread::yield();
  }
  for (auto& t : decodes) t.join();
  EXPECT_EQ(most, coefficients);
  for (const auto& colour : colours) {
    ASSERT_TRUE(colour.has_value());
    EXPECT_EQ(colour->family, "blue");
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace corvel::test
