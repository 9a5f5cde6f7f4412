// `kvz info`: what the header of each file says.
#pragma once

#include <string>
#include <vector>

#include "kvz/decode.h"

namespace kvz::tool {

// One line: size, colour type and its bits per pixel, header size, plane
// modes, raw and animation flags, decoded size.
std::string info_line(const std::string& path, const kvz::Header& header);

// One JSON object on one line: "file", every DecoderInfo field under its name
// (VersionInfo as a nested object) and "decoded_size".
std::string info_json(const std::string& path, const kvz::Header& header);

// Prints the line (or JSON object) of each input, in order, on stdout and each
// failure on stderr, each header probed under `limits`. Returns 0 when every
// input was read, else 1.
int run_info(const std::vector<std::string>& inputs, bool recursive, bool json, const kvz::Limits& limits);

}  // namespace kvz::tool
