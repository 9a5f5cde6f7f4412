// SPDX-License-Identifier: MIT
// The greedy parse of the second-stage encoder, for its fastest setting.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "encode/second_stage_encoder.h"

namespace kvz::detail {

std::vector<std::uint8_t> greedy_second_stage_encode(std::span<const std::uint8_t> data,
                                                     const SecondStageOptions& options);
std::uint64_t greedy_second_stage_size(std::span<const std::uint8_t> data, const SecondStageOptions& options);

}  // namespace kvz::detail
