// SPDX-License-Identifier: MIT
// `kvz explain`: where a file's bytes go, from kvz::explain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvz/anatomy.h"

namespace kvz::tool {

struct ExplainRequest {
  std::string input;                   // a KV container, or - for stdin
  bool json = false;                   // one JSON document instead of text
  std::optional<std::string> heatmap;  // a PNG of the bits spent per 8x8 tile
  bool force = false;                  // the heat map may replace a file
  bool skip_existing = false;          // a heat map that exists is left as it is
  kvz::Limits limits;
};

// Prints the anatomy of the input on stdout (and a refusal on stderr too,
// in text), writes the heat map if asked. Returns 0, or 1 when the input is
// refused or the heat map cannot be written.
int run_explain(const ExplainRequest& request);

}  // namespace kvz::tool
