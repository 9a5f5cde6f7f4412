// SPDX-License-Identifier: MIT
#include "netpbm.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace kvz::tool {
namespace {

// Turns binary PGM, PPM or PAM bytes into 8-bit RGBA, and a Picture back into such bytes. On the
// way in, is_netpbm() checks the first three bytes, a HeaderReader walks the header text, and its
// raster() then hands over the bytes behind it, so that call comes last. On the way out,
// check_size() runs first, traits_of() decides the channels, and rgba_row() feeds one row at a
// time. Input that cannot be read ends in an exception, while smaller losses are noted as text for
// the caller.
[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error("netpbm: " + why); }

// Reads a header from the front of a file, never past its end.
class HeaderReader {
 public:
  explicit HeaderReader(std::span<const std::uint8_t> file) : file_(file) {}

  // Skips white space and comments, which run from '#' to the end of the line.
  void skip_space() {
    while (at_ < file_.size() && (std::isspace(file_[at_]) || file_[at_] == '#')) {
      if (file_[at_] == '#') {
        while (at_ < file_.size() && file_[at_] != '\n') ++at_;
      } else {
        ++at_;
      }
    }
  }
  // The word is a view into the file's bytes, not a copy. It ends before the white space that
  // follows, which raster() relies on, and is empty only at the end of the file. A '#' inside a
  // word belongs to it.
  std::string_view word() {
    skip_space();
    const std::size_t start = at_;
    while (at_ < file_.size() && !std::isspace(file_[at_])) ++at_;
    return {reinterpret_cast<const char*>(file_.data()) + start, at_ - start};
  }
  std::uint32_t number(const char* what, std::uint32_t low, std::uint32_t high) {
    const std::string_view digits = word();
    std::uint64_t value = 0;
    for (const char c : digits) {
      // Testing the value before it is multiplied keeps it from overflowing, however many digits
      // come. With a high of 65535, the number 65536 is caught after the loop, and 655360 here at
      // its last digit.
      if (c < '0' || c > '9' || value > high)
        refuse(std::string(what) + " is not a number from " + std::to_string(low) + " to " + std::to_string(high));
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits.empty() || value < low || value > high) {
      refuse(std::string(what) + " is not a number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return static_cast<std::uint32_t>(value);
  }
  // The raster starts after one white-space byte.
  std::span<const std::uint8_t> raster() {
    // word() stopped on the byte that ended the header, so exactly one byte is skipped. Skipping
    // more would eat leading samples whose value happens to be that of a space or '#'.
    if (at_ >= file_.size() || !std::isspace(file_[at_])) refuse("no white space after the header");
    return file_.subspan(at_ + 1);
  }
  void skip_line() {
    while (at_ < file_.size() && file_[at_] != '\n') ++at_;
  }

 private:
  std::span<const std::uint8_t> file_;
  std::size_t at_ = 0;
};

// A field of 0 has not been read yet: number() is called with a low of 1, so no header can set one
// to 0.
struct Layout {
  std::uint32_t width = 0, height = 0, depth = 0, maxval = 0;
};

// Takes the lines in any order; a repeated one replaces the earlier value.
Layout pam_header(HeaderReader& in) {
  Layout layout;
  for (;;) {
    const std::string_view key = in.word();
    if (key == "ENDHDR") break;
    if (key == "WIDTH") {
      layout.width = in.number("WIDTH", 1, 65535);
    } else if (key == "HEIGHT") {
      layout.height = in.number("HEIGHT", 1, 65535);
    } else if (key == "DEPTH") {
      layout.depth = in.number("DEPTH", 1, 4);
    } else if (key == "MAXVAL") {
      layout.maxval = in.number("MAXVAL", 1, 65535);
    } else if (key == "TUPLTYPE") {
      // The type is ignored, since import_netpbm() tells the channels from the depth alone. Its
      // text may hold several words or none, so the whole line goes.
      in.skip_line();
    } else {
      refuse(key.empty() ? "the PAM header has no ENDHDR" : "unknown PAM header line " + std::string(key));
    }
  }
  if (layout.width == 0 || layout.height == 0 || layout.depth == 0 || layout.maxval == 0) {
    refuse("the PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
  }
  return layout;
}

}  // namespace

bool is_netpbm(std::span<const std::uint8_t> file) {
  return file.size() >= 3 && file[0] == 'P' && (file[1] == '5' || file[1] == '6' || file[1] == '7') &&
         std::isspace(file[2]);
}

Rgba import_netpbm(std::span<const std::uint8_t> file, std::uint64_t max_bytes) {
  if (!is_netpbm(file)) refuse("not a binary PGM, PPM or PAM");
  HeaderReader in(file.subspan(2));
  Layout layout;
  if (file[1] == '7') {
    layout = pam_header(in);
  } else {
    layout.depth = file[1] == '5' ? 1 : 3;
    layout.width = in.number("the width", 1, 65535);
    layout.height = in.number("the height", 1, 65535);
    layout.maxval = in.number("the maximum value", 1, 65535);
  }
  const std::span<const std::uint8_t> raster = in.raster();
  const std::size_t sample_bytes = layout.maxval > 255 ? 2 : 1;
  // 64 bits, because 65535 x 65535 pixels of 4 channels and 2 bytes come to about 34 billion
  // bytes.
  const std::uint64_t pixels = std::uint64_t{layout.width} * layout.height;
  const std::uint64_t needed = pixels * layout.depth * sample_bytes;
  if (raster.size() < needed) {
    refuse(std::to_string(raster.size()) + " bytes of pixels, " + std::to_string(needed) + " needed for " +
           std::to_string(layout.width) + " x " + std::to_string(layout.height));
  }
  // Like the length test above, this comes before the pixel buffer is allocated, so a huge size in
  // a header costs no memory.
  if (pixels * 4 > max_bytes) {
    refuse(std::to_string(layout.width) + " x " + std::to_string(layout.height) + " pixels need " +
           std::to_string(pixels * 4) + " bytes, more than the " + std::to_string(max_bytes) + "-byte memory limit");
  }
  Rgba image{layout.width, layout.height, std::vector<std::uint8_t>(pixels * 4), {}};
  if (layout.maxval > 255) image.lost.emplace_back("16-bit channels cut to 8");
  const auto sample = [&](std::size_t k) -> std::uint8_t {
    const std::uint32_t v = sample_bytes == 2 ? std::uint32_t{raster[2 * k]} << 8 | raster[2 * k + 1] : raster[k];
    // Values above the maximum count as the maximum, so the result stays within 255. Adding half
    // the maximum rounds to nearest: 50 of 100 gives (12750 + 50) / 100 = 128.
    return static_cast<std::uint8_t>((std::min(v, layout.maxval) * 255 + layout.maxval / 2) / layout.maxval);
  };
  // Depths 2 and 4 carry alpha as their last channel; depths 1 and 2 have a single grey one. At
  // depth 2, pixel 5 starts at k = 10: sample 10 is grey, sample 11 alpha.
  const bool colour = layout.depth >= 3, alpha = layout.depth % 2 == 0;
  for (std::size_t p = 0, k = 0; p < pixels; ++p, k += layout.depth) {
    std::uint8_t* out = &image.pixels[4 * p];
    out[0] = sample(k);
    out[1] = colour ? sample(k + 1) : out[0];
    out[2] = colour ? sample(k + 2) : out[0];
    out[3] = alpha ? sample(k + layout.depth - 1) : 255;
  }
  return image;
}

std::vector<std::uint8_t> export_netpbm(const Picture& picture, Netpbm format, std::vector<std::string>& lost) {
  check_size(picture);
  const Traits traits = traits_of(picture, false);
  if (format == Netpbm::pgm && !traits.grey) throw std::runtime_error("not every pixel is grey, as PGM needs");
  if (format != Netpbm::pam && !traits.opaque) lost.emplace_back("alpha dropped: the format has none");
  const bool grey = format == Netpbm::pgm || (format == Netpbm::pam && traits.grey);
  const bool alpha = format == Netpbm::pam && !traits.opaque;
  // From 1 to 4, and also the index into kTypes: grey with alpha is 2, RGB without is 3.
  const std::size_t channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
  const std::string size =
      std::to_string(picture.width) + (format == Netpbm::pam ? "\nHEIGHT " : " ") + std::to_string(picture.height);
  std::string head;
  if (format == Netpbm::pam) {
    static const char* const kTypes[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    head = "P7\nWIDTH " + size + "\nDEPTH " + std::to_string(channels) + "\nMAXVAL 255\nTUPLTYPE " + kTypes[channels] +
           "\nENDHDR\n";
  } else {
    head = std::string(grey ? "P5\n" : "P6\n") + size + "\n255\n";
  }
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.reserve(out.size() + std::size_t{picture.width} * picture.height * channels);
  std::vector<std::uint8_t> row(std::size_t{picture.width} * 4);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    picture.rgba_row(y, row);
    for (std::size_t x = 0; x < row.size(); x += 4) {
      if (grey) {
        // Red stands for all three, which traits_of() found equal in every pixel.
        out.push_back(row[x]);
      } else {
        out.insert(out.end(), &row[x], &row[x] + 3);
      }
      if (alpha) out.push_back(row[x + 3]);
    }
  }
  return out;
}

}  // namespace kvz::tool
