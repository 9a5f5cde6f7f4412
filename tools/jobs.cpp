// SPDX-License-Identifier: MIT
#include "jobs.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "file_io.h"

namespace kvz::tool {

void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
  // One job on the calling thread: no thread's stack and heap beside it.
  if (threads <= 1) {
    for (std::size_t k = 0; k < count; ++k) task(k);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < count;) task(k);
    });
  }
}

std::vector<std::uint8_t> read_within(const std::string& path, MemoryBudget& budget, MemoryBudget::Share& share,
                                      const MemoryNeed& need, std::uint64_t& needed) {
  std::vector<std::uint8_t> bytes =
      read_input(path, budget.total(), [&share](std::uint64_t more) { return share.grow(more); });
  needed = need(bytes, share.held());
  // What the need allows beside the input fits the budget beside it.
  if (!share.grow(needed)) throw std::logic_error("a job needs more than the memory limit allows");
  return bytes;
}

}  // namespace kvz::tool
