#pragma once
// A byte budget shared by threads: large allocations wait for each other instead of all being
// made at once. Requests are served in arrival order; one larger than the whole budget runs once
// nothing else is held, alone, rather than failing.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvel {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held until destroyed or reset; an empty hold holds nothing.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }
    void reset();
    uint64_t bytes() const { return budget_ != nullptr ? bytes_ : 0; }

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Waits until the bytes fit beside what is held (or nothing is held) and every earlier request
  // has been served.
  Hold acquire(uint64_t bytes);

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const;
  // Requests waiting in acquire().
  uint64_t waiting() const;

 private:
  void release(uint64_t bytes);

  const uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t in_use_ = 0;
  uint64_t holders_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace corvel
