// SPDX-License-Identifier: MIT
// Salvage on any input and on a prefix of it: it keeps to the frame's rows,
// zeroes what it did not keep, gives an intact frame exactly as decode does,
// and of a frame that decodes whole, a cut keeps only rows that the whole
// frame has, byte for byte.
#include <algorithm>

#include "fuzz_support.h"
#include "kvz/decode.h"

namespace {

// Checks one salvage; returns the image when it kept rows.
kvz::Image salvaged(std::span<const std::uint8_t> src, const kvz::Limits& limits, kvz::SalvageReport& report) {
  kvz::Image image;
  const kvz::Status status = kvz::decode(src, image, report, limits);
  KVZ_REQUIRE(status.code() == report.refusal.code());
  KVZ_REQUIRE(report.rows_salvaged <= report.rows);
  KVZ_REQUIRE(report.bytes_used <= src.size());
  if (status.ok()) KVZ_REQUIRE(report.rows_salvaged == report.rows && report.rows > 0);
  if (report.rows_salvaged == 0) {
    KVZ_REQUIRE(image.pixels.empty());
    return image;
  }
  KVZ_REQUIRE(image.pixels.size() == image.header.decoded_size());
  const std::size_t kept = image.pixels.size() / report.rows * report.rows_salvaged;
  KVZ_REQUIRE(std::all_of(image.pixels.begin() + static_cast<std::ptrdiff_t>(kept), image.pixels.end(),
                          [](std::uint8_t b) { return b == 0; }));
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  const kvz::Limits limits{kvz_fuzz::kMaxAllocation};
  kvz::Image whole;
  const bool intact = kvz::decode(src, whole, limits).ok();
  kvz::SalvageReport report;
  const kvz::Image image = salvaged(src, limits, report);
  KVZ_REQUIRE(intact == report.refusal.ok());
  if (intact) KVZ_REQUIRE(image.pixels == whole.pixels);
  if (!intact || size < 2) return 0;
  // A prefix, its length from the last byte.
  const std::size_t cut = size - 1 - data[size - 1] % (size - 1);
  kvz::SalvageReport part;
  const kvz::Image kept = salvaged(src.first(cut), limits, part);
  const std::size_t bytes = whole.pixels.size() / report.rows * part.rows_salvaged;
  KVZ_REQUIRE(
      std::equal(kept.pixels.begin(), kept.pixels.begin() + static_cast<std::ptrdiff_t>(bytes), whole.pixels.begin()));
  return 0;
}
