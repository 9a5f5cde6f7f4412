// SPDX-License-Identifier: MIT
// `kvz compare A B`: whether two images (KV containers, PNG or netpbm files)
// hold the same pixels, read with the meaning that decoding gives them.
#pragma once

#include <optional>
#include <string>

#include "kvz/pixels.h"
#include "kvz/status.h"

namespace kvz::tool {

struct CompareRequest {
  std::string first;
  std::string second;
  // An image to write, in the format that its extension names: differing
  // pixels red on a faded copy of the first image.
  std::optional<std::string> difference;
  bool force = false;  // replace the difference image if it exists
  PixelMeaning meaning;                   // of the KV containers' pixels
  kvz::Limits limits;                     // of their decodes
};

// Prints "equal" or what differs on stdout. Returns 0 when the pixels are
// equal, 1 when they differ (in size or in any channel), 2 when an image
// cannot be read or the difference image cannot be written. Throws
// UsageError for a difference image whose extension names no image format.
int run_compare(const CompareRequest& request);

}  // namespace kvz::tool
