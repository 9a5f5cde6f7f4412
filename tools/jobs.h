// SPDX-License-Identifier: MIT
// The jobs of one run (-j): workers that take the inputs one by one, and the
// memory each takes from the run's budget (--max-memory) before its work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "memory_budget.h"

namespace kvz::tool {

// Runs task(0) to task(count - 1) on at most `threads` workers, each taking
// the next index when it is free.
void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

// What working on an input's bytes holds beside them, when its bytes hold
// `input_bytes` of the memory limit.
using MemoryNeed = std::function<std::uint64_t(std::span<const std::uint8_t>, std::uint64_t input_bytes)>;

// Reads `path` into `share` as its pieces come, then takes what `need` says
// beside them, and returns that; for the holder of the budget's growth right.
// Throws PathError for an input larger than the budget.
std::vector<std::uint8_t> read_within(const std::string& path, MemoryBudget& budget, MemoryBudget::Share& share,
                                      const MemoryNeed& need, std::uint64_t& needed);

}  // namespace kvz::tool
