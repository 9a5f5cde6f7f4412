// SPDX-License-Identifier: MIT
// The work behind MyKVZ::aKVZ.
#pragma once

#include <cstdint>
#include <span>

#include "kvz/bitmap.h"
#include "kvz/status.h"

namespace kvz::detail {

// Decodes the container in `buffer` into a new W x H bitmap under `limits`,
// as MyKVZ::aKVZ describes.
KVZns::Bitmap ViewKVZ(std::span<const std::uint8_t> buffer, const kvz::Limits& limits);

}  // namespace kvz::detail
