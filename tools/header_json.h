// SPDX-License-Identifier: MIT
// The header's fields as `kvz info --json` gives them, which the web viewer
// shows too.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "kvz/decode.h"

namespace kvz::tool {

// The part of decoding that a refusal stopped in: "container", "limits",
// "encoder", "first stage", "second stage" or "legacy stream".
const char* stage_of(kvz::Error code);

// Colour types 3 and 4 store an alpha plane of their own.
bool has_alpha_plane(const KVZns::DecoderInfo& d);

// "file", "ok": true, what the header says under meaningful names (the alpha
// plane's mode and offset null without one), "decoded_size", then "record":
// every field of the decoder-info record as parsed, by its own name.
nlohmann::ordered_json header_json(const std::string& path, const kvz::Header& header);

}  // namespace kvz::tool
