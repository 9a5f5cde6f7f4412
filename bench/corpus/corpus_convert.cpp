// Turns one PNG or WebP file into a corpus PNG (RGB when opaque, else RGBA),
// or skips it when it does not fit the class it is gathered for.
// Exit code: 0 written, 2 skipped, 1 failed.
#include <CLI/CLI.hpp>
#include <webp/decode.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "png_io.h"

namespace {

using kvz_bench::Rgba;

bool is_webp(const std::vector<std::uint8_t>& file) {
  return file.size() >= 12 && std::memcmp(file.data(), "RIFF", 4) == 0 &&
         std::memcmp(file.data() + 8, "WEBP", 4) == 0;
}

Rgba decode_webp(const std::vector<std::uint8_t>& file) {
  int width = 0, height = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
  if (rgba == nullptr) throw std::runtime_error("not a decodable WebP file");
  Rgba image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
             {rgba, rgba + std::size_t{4} * static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height)}};
  WebPFree(rgba);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Convert an image into a corpus PNG"};
  std::string in, out;
  std::uint64_t min_pixels = 0, max_pixels = UINT64_MAX;
  bool need_alpha = false;
  app.add_option("input", in, "PNG or WebP file")->required();
  app.add_option("output", out, "PNG to write")->required();
  app.add_option("--min-pixels", min_pixels, "skip images with fewer pixels");
  app.add_option("--max-pixels", max_pixels, "skip images with more pixels");
  app.add_flag("--need-alpha", need_alpha, "skip images without a transparent pixel");
  CLI11_PARSE(app, argc, argv);
  try {
    const std::vector<std::uint8_t> file = kvz_bench::read_file(in);
    const Rgba image = is_webp(file) ? decode_webp(file) : kvz_bench::decode_png(file);
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (pixels < min_pixels || pixels > max_pixels || (need_alpha && image.opaque())) return 2;
    const std::vector<std::uint8_t> png = kvz_bench::encode_png(image);
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                               static_cast<std::streamsize>(png.size()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", in.c_str(), e.what());
    return 1;
  }
}
