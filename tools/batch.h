// `kvz decode` over any number of inputs: where each output goes, a pool of
// worker threads, the progress bar and the summary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "convert.h"

namespace kvz::tool {

struct DecodeRequest {
  std::vector<std::string> inputs;
  std::optional<std::string> output;  // a file, "-", or a folder for many inputs
  std::optional<Format> format;       // when not given: by the output's extension, else PNG
  ConvertOptions convert;             // its format is set from the two above
  bool recursive = false;
  unsigned jobs = 1;
};

// Converts every input; one that fails is reported and the others go on.
// Returns 0 when all succeeded, else 1. Throws UsageError for a request that
// cannot be carried out as a whole (such as "-o -" with several inputs).
int run_decode(DecodeRequest request);

}  // namespace kvz::tool
