// SPDX-License-Identifier: MIT
// PNG in and out for the measurement programs, through libspng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kvz_bench {

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel: red, green, blue, alpha

  bool opaque() const;
};

// Reads a PNG of any kind as 8-bit RGBA; throws std::runtime_error on failure.
Rgba read_png(const std::string& path);
Rgba decode_png(const std::vector<std::uint8_t>& file);
// Decodes into the first width x height x 4 bytes of `out`, allocating no pixel buffer.
void decode_png_into(std::span<const std::uint8_t> file, std::span<std::uint8_t> out);

// A PNG at libspng's default settings: RGB when every pixel is opaque, else RGBA.
std::vector<std::uint8_t> encode_png(const Rgba& image);

std::vector<std::uint8_t> read_file(const std::string& path);

// The corpus classes, and the PNG files of one class in name order.
inline constexpr const char* kClasses[] = {"photos", "sprites", "large"};
std::vector<std::filesystem::path> class_files(const std::filesystem::path& corpus, const std::string& name);

}  // namespace kvz_bench
