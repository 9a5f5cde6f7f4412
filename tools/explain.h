// SPDX-License-Identifier: MIT
// `kvz explain`: where a file's bytes go, from kvz::explain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvz/anatomy.h"
#include "listing.h"

namespace kvz::tool {

struct ExplainRequest {
  std::string input;                   // a KV container, or - for stdin
  CommonOptions common;                // -q, -v, --json or --json-lines (one input: no -j)
  std::optional<std::string> heatmap;  // a PNG of the bits spent per 8x8 tile
  bool force = false;                  // the heat map may replace a file
  bool skip_existing = false;          // a heat map that exists is left as it is
  kvz::Limits limits;
};

// Prints the anatomy of the input on stdout, as text (nothing when quiet) or
// one JSON object (with "error" for a refusal or an unreadable input); in
// text, a refusal also on stderr. Writes the heat map if asked; verbose adds
// a line for it and a summary on stderr. Returns 0, or 1 when the input is
// refused or the heat map cannot be written.
int run_explain(const ExplainRequest& request);

}  // namespace kvz::tool
