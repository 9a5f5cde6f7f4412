// SPDX-License-Identifier: MIT
// `kvz info`, what the header of each file says, and `kvz check`, whether
// each file decodes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvz/decode.h"
#include "listing.h"

namespace kvz::tool {

struct InspectRequest {
  std::vector<std::string> inputs;
  bool recursive = false;
  CommonOptions common;
  std::optional<kvz::LegacyLayout> legacy;  // check: the inputs are legacy buffers
  kvz::Limits limits;    // of each probe or decode; its memory limit is also the whole run's, for all jobs
  unsigned threads = 1;  // check: for one frame of two planes, kvz::Decoder's
};

// One line: size, colour type and its bits per pixel, header size, plane
// modes, raw and animation flags, decoded size.
std::string info_line(const std::string& path, const kvz::Header& header);

// Prints what each input's header says, in order, on stdout (nothing with
// quiet), and each failure on stderr (in JSON, as an object with "error").
// Returns 0 when every input was read, else 1.
int run_info(const InspectRequest& request);

// Decodes each input fully and prints one line, or object, per file: OK, or
// the refusal's code, stage and byte offset (with quiet, only the failures).
// Returns 0 when every file decodes, else 1.
int run_check(const InspectRequest& request);

}  // namespace kvz::tool
