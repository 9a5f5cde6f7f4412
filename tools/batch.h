// `kvz decode` and `kvz encode` over any number of inputs: where each output
// goes, a pool of worker threads, the progress bar and the summary.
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
  bool force = false;                 // replace existing outputs (never an input)
  unsigned jobs = 1;
};

// Converts every input; one that fails, or whose output exists without
// `force`, is reported and the others go on.
// Returns 0 when all succeeded, else 1. Throws UsageError for a request that
// cannot be carried out as a whole (such as "-o -" with several inputs).
int run_decode(DecodeRequest request);

struct EncodeRequest {
  std::vector<std::string> inputs;    // PNG files, or folders of them
  std::optional<std::string> output;  // a file, "-", or a folder for many inputs
  EncodeOptions encode;
  bool recursive = false;
  bool force = false;
  unsigned jobs = 1;
};

// `kvz encode`: every PNG into a KV container, as run_decode does the reverse.
int run_encode(EncodeRequest request);

}  // namespace kvz::tool
