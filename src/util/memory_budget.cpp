/*
 * Makes threads queue for a shared number of bytes: acquire hands out a Hold, and resetting,
 * overwriting or destroying it returns the bytes through release, so the budget must outlive its
 * holds.
 */
#include "util/memory_budget.hpp"

namespace corvel {

MemoryBudget::Hold& MemoryBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void MemoryBudget::Hold::reset() {
  if (budget_ != nullptr) budget_->release(bytes_);
  budget_ = nullptr;
}

MemoryBudget::Hold MemoryBudget::acquire(uint64_t bytes) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  // Testing in_use_ first keeps the subtraction from wrapping. With a limit of 100 and 70 held, 30
  // passes and 31 waits; 150 passes once there are no holders.
  changed_.wait(
      lock, [&] { return ticket == serving_ && (holders_ == 0 || (in_use_ <= limit_ && bytes <= limit_ - in_use_)); });
  ++serving_;
  ++holders_;
  in_use_ += bytes;
  lock.unlock();
  changed_.notify_all();  // the next in line may fit too
  return Hold(this, bytes);
}

void MemoryBudget::release(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    --holders_;
    in_use_ -= bytes;
  }
  // All are woken because only the thread whose ticket is due can go on.
  changed_.notify_all();
}

uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

uint64_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

}  // namespace corvel
