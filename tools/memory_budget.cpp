// SPDX-License-Identifier: MIT
#include "memory_budget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kvz::tool {

void give_back_freed_blocks() {
#if defined(__GLIBC__)
  // glibc raises its threshold for mapping a block of its own to the largest
  // block freed, up to 32 MiB, and keeps the blocks below it in each
  // thread's heap once freed: 15 jobs of 16 MiB frames, one after the other
  // on 15 threads, would leave 15 such blocks held. A fixed threshold (its
  // default) stops that, at the cost of mapping such blocks afresh.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

MemoryBudget::Share::~Share() {
  if (held_ == 0) return;
  {
    const std::lock_guard lock(budget_.mutex_);
    budget_.used_ -= held_;
  }
  budget_.freed_.notify_all();
}

bool MemoryBudget::Share::grow(std::uint64_t bytes) {
  if (bytes > budget_.total_ - held_) return false;
  std::unique_lock lock(budget_.mutex_);
  budget_.freed_.wait(lock, [&] { return budget_.used_ <= budget_.total_ - bytes; });
  budget_.used_ += bytes;
  held_ += bytes;
  return true;
}

}  // namespace kvz::tool
