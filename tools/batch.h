// SPDX-License-Identifier: MIT
// `kvz decode` and `kvz encode` over any number of inputs: where each output
// goes, a pool of worker threads, the progress bar and the summary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "listing.h"

namespace kvz::tool {

// What decode and encode share.
struct BatchOptions {
  std::vector<std::string> inputs;
  std::optional<std::string> output;  // a file, "-", or a folder (made when missing) for many inputs
  bool recursive = false;
  bool force = false;          // replace existing outputs (never an input)
  bool skip_existing = false;  // leave existing outputs as they are, counted as skipped
  CommonOptions common;
};

struct DecodeRequest {
  BatchOptions batch;
  std::optional<Format> format;  // when not given: by the output's extension, else PNG
  ConvertOptions convert;        // its format is set from the two above
};

// Converts every input; one that fails, or whose output exists without
// `force` or `skip_existing`, is reported and the others go on.
// Returns 0 when all succeeded or were skipped, else 1. Throws UsageError for a request that
// cannot be carried out as a whole (such as "-o -" with several inputs, or
// an output name whose extension names no format), PathError when nothing
// can be written (an output folder that cannot be made or written to) or no
// input is found.
int run_decode(DecodeRequest request);

struct EncodeRequest {
  BatchOptions batch;  // inputs: PNG and netpbm files, or folders of them
  EncodeOptions encode;
};

// `kvz encode`: every image into a KV container, as run_decode does the reverse.
int run_encode(EncodeRequest request);

}  // namespace kvz::tool
