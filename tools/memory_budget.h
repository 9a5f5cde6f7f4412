// SPDX-License-Identifier: MIT
// The memory that the jobs of one run share (--max-memory): the inputs they
// read and what their decodes hold, all together, stay within one total.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kvz::tool {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::uint64_t total() const { return total_; }

  // The right to grow a share, one job at a time: a job takes it before its
  // share holds anything and keeps it until the share holds all that the job
  // will need. So only one job ever waits while holding memory, and it waits
  // only for jobs that will ask for no more and give theirs back: no
  // deadlock, and it gets its room once they have.
  std::unique_lock<std::mutex> growth_right() { return std::unique_lock(growth_); }

  // What one job holds of the budget; all of it is given back when the share ends.
  class Share {
   public:
    explicit Share(MemoryBudget& budget) : budget_(budget) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

    // Takes `bytes` more, waiting while the other shares hold the room; for
    // the holder of the growth right. Takes nothing and returns false when
    // the share would hold more than the whole budget.
    [[nodiscard]] bool grow(std::uint64_t bytes);
    std::uint64_t held() const { return held_; }

   private:
    MemoryBudget& budget_;
    std::uint64_t held_ = 0;
  };

 private:
  const std::uint64_t total_;
  std::mutex growth_;
  std::mutex mutex_;  // guards used_
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

// Has the allocator give every large block back to the system once it is
// freed, for the whole process: else each thread's heap keeps the blocks that
// its jobs freed, beside the memory that the shares count. For jobs on
// several threads; one thread's heap gives what it keeps to its next job.
void give_back_freed_blocks();

}  // namespace kvz::tool
