// SPDX-License-Identifier: MIT
// Turns one PNG, WebP or JPEG file into a corpus PNG (RGB when opaque, else
// RGBA), or skips it when it does not fit the class it is gathered for.
// Exit code: 0 written, 2 skipped, 1 failed.
#include <CLI/CLI.hpp>
#include <jpeglib.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "png_io.h"

namespace {

using kvz_bench::Rgba;

// The length test comes first so that neither comparison reads past the end of a short file. Bytes
// 4 to 7 lie between the two tags and are not compared, as they hold the RIFF chunk size, which
// differs from file to file.
bool is_webp(const std::vector<std::uint8_t>& file) {
  return file.size() >= 12 && std::memcmp(file.data(), "RIFF", 4) == 0 && std::memcmp(file.data() + 8, "WEBP", 4) == 0;
}

Rgba decode_webp(const std::vector<std::uint8_t>& file) {
  int width = 0, height = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
  if (rgba == nullptr) throw std::runtime_error("not a decodable WebP file");
  // The pixel vector copies the range out of the buffer libwebp allocated, so the buffer can be
  // released right after. The size_t factor comes first to keep the product from wrapping at 32
  // bits.
  Rgba image{static_cast<std::uint32_t>(width),
             static_cast<std::uint32_t>(height),
             {rgba, rgba + std::size_t{4} * static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height)}};
  WebPFree(rgba);
  return image;
}

bool is_jpeg(const std::vector<std::uint8_t>& file) {
  return file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF;
}

// libjpeg reports a fault through its error manager, which leaves by longjmp.
struct JpegErrors {
  // Has to stay the first member: the error handler gets a pointer to the manager and casts it to
  // JpegErrors to reach the jump buffer.
  jpeg_error_mgr manager;
  std::jmp_buf leave;
};

Rgba decode_jpeg(const std::vector<std::uint8_t>& file) {
  jpeg_decompress_struct jpeg{};
  JpegErrors errors{};
  jpeg.err = jpeg_std_error(&errors.manager);
  // Replaces libjpeg's default handler, which would end the whole process on a bad file.
  errors.manager.error_exit = [](j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->leave, 1);
  };
  Rgba image;
  // setjmp returns 0 when first called and 1 when the handler jumps back. It stands before the
  // first call that can fault, and the exception is thrown from here, so that it does not pass
  // through libjpeg's C frames.
  if (setjmp(errors.leave) != 0) {
    jpeg_destroy_decompress(&jpeg);
    throw std::runtime_error("not a decodable JPEG file");
  }
  jpeg_create_decompress(&jpeg);
  jpeg_mem_src(&jpeg, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&jpeg, TRUE);
  // Has to lie between reading the header, which sets a default output colour space, and starting
  // decompression, which fixes it. This libjpeg-turbo format gives four bytes a pixel with alpha
  // 255, so a JPEG counts as opaque.
  jpeg.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&jpeg);
  image.width = jpeg.output_width;
  image.height = jpeg.output_height;
  image.pixels.resize(std::size_t{4} * image.width * image.height);
  while (jpeg.output_scanline < jpeg.output_height) {
    JSAMPROW row = &image.pixels[std::size_t{4} * image.width * jpeg.output_scanline];
    jpeg_read_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  return image;
}

// Halves the image, each pixel the rounded mean of four, until it has at
// most `pixels`: a camera photo's detail at the size of a photo set.
Rgba shrink_to(Rgba image, std::uint64_t pixels) {
  // With a limit of 2,000,000, a 4000x3000 image goes to 2000x1500 (3,000,000, still too many) and
  // then to 1000x750, so the result can be well below the limit. An image with a side of 1 is left
  // as it is, even above the limit.
  while (std::uint64_t{image.width} * image.height > pixels && image.width >= 2 && image.height >= 2) {
    // Integer division drops the last column or row of an odd side: a width of 5 gives 2, made
    // from columns 0 to 3.
    Rgba half{image.width / 2, image.height / 2, {}};
    half.pixels.resize(std::size_t{4} * half.width * half.height);
    const auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
      return image.pixels[(std::size_t{y} * image.width + x) * 4 + static_cast<std::size_t>(c)];
    };
    for (std::uint32_t y = 0; y < half.height; ++y) {
      for (std::uint32_t x = 0; x < half.width; ++x) {
        for (int c = 0; c < 4; ++c) {
          const int sum =
              at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) + at(2 * x + 1, 2 * y + 1, c);
          // Adding 2 before the division rounds to nearest, halves upwards: a sum of 6 gives 2,
          // and the largest sum, 1020, gives 255, so the cast loses nothing.
          half.pixels[(std::size_t{y} * half.width + x) * 4 + static_cast<std::size_t>(c)] =
              static_cast<std::uint8_t>((sum + 2) / 4);
        }
      }
    }
    image = std::move(half);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Convert an image into a corpus PNG"};
  std::string in, out;
  // The defaults switch the limits off: no count is below 0 or above UINT64_MAX, and shrink_to
  // then returns its input unchanged.
  std::uint64_t min_pixels = 0, max_pixels = UINT64_MAX, shrink_pixels = UINT64_MAX;
  bool need_alpha = false;
  app.add_option("input", in, "PNG, WebP or JPEG file")->required();
  app.add_option("output", out, "PNG to write")->required();
  app.add_option("--min-pixels", min_pixels, "skip images with fewer pixels");
  app.add_option("--max-pixels", max_pixels, "skip images with more pixels");
  app.add_option("--shrink-to", shrink_pixels, "halve the image until it has at most this many pixels");
  app.add_flag("--need-alpha", need_alpha, "skip images without a transparent pixel");
  CLI11_PARSE(app, argc, argv);
  try {
    const std::vector<std::uint8_t> file = kvz_bench::read_file(in);
    // The type is taken from the leading bytes, not the file name, and whatever is neither WebP
    // nor JPEG goes to the PNG decoder. Shrinking comes before the limits below, so these judge
    // the shrunken size.
    const Rgba image = shrink_to(is_webp(file)   ? decode_webp(file)
                                 : is_jpeg(file) ? decode_jpeg(file)
                                                 : kvz_bench::decode_png(file),
                                 shrink_pixels);
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    // Both limits are inclusive. The test runs before encoding, so a skipped image leaves the
    // output path untouched.
    if (pixels < min_pixels || pixels > max_pixels || (need_alpha && image.opaque())) return 2;
    const std::vector<std::uint8_t> png = kvz_bench::encode_png(image);
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", in.c_str(), e.what());
    return 1;
  }
}
