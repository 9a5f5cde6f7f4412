// SPDX-License-Identifier: MIT
// `kvz compare A B`: whether two images (KV containers, PNG or netpbm files)
// hold the same pixels, read with the meaning that decoding gives them.
#pragma once

#include <optional>
#include <string>

#include "kvz/pixels.h"
#include "listing.h"
#include "kvz/status.h"

namespace kvz::tool {

struct CompareRequest {
  // Two images, or two folders: each image below the first (with
  // `recursive`, in subfolders too) with the one of its name in the second,
  // by the same extension or else another image extension.
  std::string first;
  std::string second;
  bool recursive = false;
  // An image to write, in the format that its extension names: differing
  // pixels red on a faded copy of the first image.
  std::optional<std::string> difference;
  bool force = false;          // replace the difference image if it exists
  bool skip_existing = false;  // leave the difference image as it is if it exists
  unsigned fuzz = 0;           // channels that differ by at most this count as equal
  PixelMeaning meaning;        // of the KV containers' pixels
  kvz::Limits limits;          // of their decodes; its memory limit is the whole run's, for all jobs
  CommonOptions common;        // quiet: nothing on stdout; verbose: each channel's figures too
};

// Prints on stdout, for each pair, whether the pixels are equal, or how many differ (by more
// than the fuzz), the largest channel difference, the PSNR over all channels
// and the first differing pixel; in JSON with a listing. Returns 0 when the
// pixels are equal within the fuzz, 1 when they differ (in size or in any
// channel) or an image of the first folder has none in the second, 2 when
// an image cannot be read or the difference image cannot be written (over
// folders, the largest of these). Throws UsageError for a difference image
// whose extension names no image format, and for an image and a folder.
int run_compare(const CompareRequest& request);

}  // namespace kvz::tool
