// SPDX-License-Identifier: MIT
// The decoders that the decode measurements compare, and one corpus image in
// the form each of them reads.
//
// Every decoder writes into a buffer that the caller provides, so that one
// buffer can serve every iteration: kvz (the whole container, or one coding
// stage alone), libspng, QOI and WebP lossless to 8-bit RGBA, and memcpy and
// memset of the same number of bytes as the bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kvz/decoder.h"
#include "png_io.h"

namespace kvz_bench {

enum class Codec {
  kvz_ct5_pm2,  // container, colour type 5 (4 bytes a pixel), plane mode 2
  kvz_ct5_pm1,
  kvz_ct1_pm2,  // colour type 1 (3 bytes a pixel)
  kvz_ct1_pm1,
  first_stage_pm1,  // the first stage alone on the colour type 5 plane of mode 1
  first_stage_pm2,  // the first stage alone on the stream that mode 2 rebuilds
  second_stage,     // the second stage alone on the colour type 5 plane of mode 2, with the kernel chosen here
  second_stage_baseline,  // the same with the baseline block kernel
  second_stage_walk,  // the same plane's block decisions alone, no output (SecondStage::walk_blocks)
  spng,             // PNG (the corpus file) to RGBA
  qoi,              // QOI to RGBA
  webp,             // WebP lossless to RGBA
  memcpy,           // 4 bytes a pixel
  memset,
};

inline constexpr Codec kCodecs[] = {
    Codec::kvz_ct5_pm2,  Codec::kvz_ct5_pm1,     Codec::kvz_ct1_pm2,     Codec::kvz_ct1_pm1,
    Codec::first_stage_pm1, Codec::first_stage_pm2, Codec::second_stage, Codec::second_stage_baseline, Codec::second_stage_walk, Codec::spng,
    Codec::qoi,          Codec::webp,            Codec::memcpy,          Codec::memset};

const char* codec_name(Codec codec);
// Throws std::invalid_argument for a name that codec_name() does not give.
Codec codec_named(const std::string& name);

// One corpus image, coded for the codecs it was prepared for.
struct Coded {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> png, qoi, webp;
  std::vector<std::uint8_t> kvz[4];  // containers, in the order of the kvz_* codecs
  std::size_t ct5_header = 0;          // where the plane of kvz[0] and kvz[1] starts
  std::vector<std::uint8_t> rebuilt;  // what the second stage rebuilds from kvz[0]'s plane
};

// Codes `rgba` for `codecs` (kvz at the default level); `png` is its PNG
// file, made here when empty. Throws std::runtime_error when a step fails or
// a kvz container does not decode back to the image.
Coded prepare(const std::string& name, const Rgba& rgba, std::vector<std::uint8_t> png,
              std::span<const Codec> codecs);

// The same for the PNG at `path`.
Coded prepare(const std::filesystem::path& path, std::span<const Codec> codecs);

// Runs task(0) to task(count - 1) on a few threads, for the preparation of a
// corpus, which encoding dominates; throws again the first exception a task threw.
void run_on_a_few_threads(std::size_t count, const std::function<void(std::size_t)>& task);

// The bytes that decoding `image` with `codec` writes.
std::size_t output_bytes(const Coded& image, Codec codec);

// Decodes `image` with `codec` into the first output_bytes() bytes of `out`;
// kvz containers through `decoder`, which keeps its work memory, or else
// through the one-shot call. Throws std::runtime_error when the decoder fails.
void decode(const Coded& image, Codec codec, std::span<std::uint8_t> out, kvz::Decoder* decoder = nullptr);


}  // namespace kvz_bench
