// SPDX-License-Identifier: MIT
// Containers and refusals shared by the tests of the public entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "kvz/error.h"
#include "test_support.h"

namespace kvz_test {

// The block kernel that decodes should use, as the processor query implies:
// x86-64-v3 where it is built in and the processor has that level.
inline std::string implied_block_kernel() {
  return KVZ_X86_64_V3_KERNELS && kvz::detail::cpu_features().x86_64_v3 ? "x86-64-v3" : "baseline";
}

// The worked example: colour type 5, 4 x 4, one dictionary entry FF 00 00 FF
// repeated sixteen times.
inline const Bytes kWorkedExample =
    cat({header(5, 4, 4), {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0xFF, 1, 0x0F}});

inline Bytes worked_example_pixels() {
  Bytes out;
  for (int i = 0; i < 16; ++i) append(out, {0xFF, 0, 0, 0xFF});
  return out;
}

// A container whose frame decodes to `pixels`, the n bytes of a W x H frame of
// colour type `type`: the bytes themselves for a small frame, else literal
// first-stage planes (a colour and an alpha plane for types 3 and 4).
inline Bytes encode(std::uint8_t type, std::uint16_t w, std::uint16_t h, const Bytes& pixels) {
  if (pixels.size() <= 47) return cat({header(type, w, h), pixels});
  if (type != 3 && type != 4) return cat({header(type, w, h), literal_first_stage(pixels)});
  Bytes colour, alpha;
  const std::size_t alpha_at = type == 3 ? 2 : 0;
  const std::size_t colour_at = type == 3 ? 0 : 1;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &pixels[3 * (y * w + x)];
      colour.insert(colour.end(), {p[colour_at], p[colour_at + 1]});
      alpha.push_back(p[alpha_at]);
    }
    if (w % 2 == 1) alpha.push_back(0);  // alpha rows have an even length
  }
  const Bytes colour_stream = literal_first_stage(colour);
  return cat({header(type, w, h, 0, 0, static_cast<std::uint32_t>(colour_stream.size())), colour_stream,
              literal_first_stage(alpha)});
}

struct Refusal {
  const char* what;
  Bytes container;
  kvz::Error code;
  std::int64_t offset;
  std::string message;
};

// One container for each kind of refusal that a caller meets first.
inline std::vector<Refusal> refusals() {
  Bytes swapped = kWorkedExample;
  swapped[0] = 0x56, swapped[1] = 0x4B;
  Bytes type9 = kWorkedExample;
  type9[3] = 9;
  Bytes bad_index = kWorkedExample;
  bad_index[36] = 7;
  const Bytes stream(kWorkedExample.begin() + 16, kWorkedExample.end());
  return {
      {"empty", {}, kvz::Error::empty_input, 0, "empty input"},
      {"swapped magic", swapped, kvz::Error::bad_magic, 0, "not a KV container (magic 56 4B)"},
      {"colour type 9", type9, kvz::Error::unsupported_color_type, 3, "colour type 9 is not supported"},
      {"header cut", first(kWorkedExample, 12), kvz::Error::truncated_header, 12,
       "truncated: the header needs 16 bytes, the data has 12"},
      {"plane cut", first(kWorkedExample, 37), kvz::Error::missing_run_code, 37,
       "corrupt plane: run stream ends before a run code (byte 37)"},
      {"index above the dictionary", bad_index, kvz::Error::index_above_dictionary, 36,
       "corrupt plane: dictionary index 7 above its 1 entries (byte 36)"},
      {"gigabytes from 38 bytes", cat({header(5, 20000, 20000), stream}), kvz::Error::implausible_size, 16,
       "corrupt plane: declares 1600000000 decoded bytes, its data can give at most 22443 (byte 16)"},
      {"65535 x 65535", cat({header(5, 65535, 65535), stream}), kvz::Error::frame_too_large, 6,
       "frame too large: 17179344900 decoded bytes do not fit a 32-bit result"},
  };
}

}  // namespace kvz_test
