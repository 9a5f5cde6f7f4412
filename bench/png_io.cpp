// SPDX-License-Identifier: MIT
#include "png_io.h"

#include <spng.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace kvz_bench {
namespace {

using Context = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// Zero is libspng's success code. Other codes become a std::runtime_error that joins `what`, the
// failing step, with the library's own message.
void check(int error, const char* what) {
  if (error != 0) throw std::runtime_error(std::string(what) + ": " + spng_strerror(error));
}

// Reads the header of `file`; returns the decoded size in RGBA.
std::size_t open_png(spng_ctx* ctx, std::span<const std::uint8_t> file, spng_ihdr& ihdr) {
  // libspng reads from this memory without copying it, so `file` must outlive the decode, and the
  // buffer has to be set before the header can be read.
  check(spng_set_png_buffer(ctx, file.data(), file.size()), "png");
  check(spng_get_ihdr(ctx, &ihdr), "png header");
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size), "png size");
  return size;
}

void decode_rgba(spng_ctx* ctx, std::span<std::uint8_t> out) {
  // SPNG_DECODE_TRNS applies a tRNS chunk to the alpha channel; without it, pixels made
  // transparent that way would come out opaque.
  check(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS), "png decode");
}

}  // namespace

bool Rgba::opaque() const {
  // Starts at the first alpha byte and steps a pixel at a time. An image without pixels counts as
  // opaque.
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    if (pixels[i] != 255) return false;
  }
  return true;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Rgba decode_png(const std::vector<std::uint8_t>& file) {
  // The deleter frees the context also when check() throws partway.
  Context ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr ihdr;
  const std::size_t size = open_png(ctx.get(), file, ihdr);
  Rgba image{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  decode_rgba(ctx.get(), image.pixels);
  return image;
}

void decode_png_into(std::span<const std::uint8_t> file, std::span<std::uint8_t> out) {
  Context ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr ihdr;
  const std::size_t size = open_png(ctx.get(), file, ihdr);
  // first(size) requires at least `size` bytes, so this test must precede it. A larger buffer is
  // accepted.
  if (size > out.size()) throw std::runtime_error("png: output buffer too small");
  decode_rgba(ctx.get(), out.first(size));
}

Rgba read_png(const std::string& path) { return decode_png(read_file(path)); }

std::vector<std::uint8_t> encode_png(const Rgba& image) {
  // Dropping the alpha loses nothing here: it is 255 throughout, and decoding to RGBA fills it in
  // again.
  const bool rgb = image.opaque();
  std::vector<std::uint8_t> samples;
  if (rgb) {
    samples.reserve(image.pixels.size() / 4 * 3);
    // Copies three of every four bytes: two pixels, 8 bytes, become 6.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      samples.insert(samples.end(), image.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                     image.pixels.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    }
  }
  const std::vector<std::uint8_t>& data = rgb ? samples : image.pixels;
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "png option");
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = rgb ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  check(spng_set_ihdr(ctx.get(), &ihdr), "png header");
  // SPNG_FMT_PNG takes the samples in the layout the header declares, so `data` must hold exactly
  // width x height x 3 or 4 bytes to match the colour type set above.
  check(spng_encode_image(ctx.get(), data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), "png encode");
  std::size_t length = 0;
  int error = 0;
  // libspng hands over a malloc'd buffer, hence free. It is owned before `error` is checked and
  // copied into the returned vector.
  std::unique_ptr<void, decltype(&free)> buffer(spng_get_png_buffer(ctx.get(), &length, &error), free);
  check(error, "png buffer");
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return {bytes, bytes + length};
}

std::vector<std::filesystem::path> class_files(const std::filesystem::path& corpus, const std::string& name) {
  std::vector<std::filesystem::path> files;
  // A class without a directory gives an empty list, not an exception.
  if (std::filesystem::is_directory(corpus / name)) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus / name)) {
      if (entry.path().extension() == ".png") files.push_back(entry.path());
    }
  }
  // Directory iteration has no specified order; sorting makes runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kvz_bench
