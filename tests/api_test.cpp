// SPDX-License-Identifier: MIT
#include "kvz/kvz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "kvz/kvz_c.h"

namespace {

using kvz::Error;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::encode;
using kvz_test::header;
using kvz_test::kWorkedExample;
using kvz_test::le32;
using kvz_test::pattern;

// Fills output buffers before a call, so a byte the decoder wrote where it should not shows up as
// a change.
constexpr std::uint8_t kUntouched = 0xCD;

TEST(Api, ProbeChecksWithoutDecoding) {
  Bytes corrupt = kWorkedExample;
  corrupt[36] = 7;  // a dictionary index that only decoding meets
  kvz::Header h;
  ASSERT_TRUE(kvz::probe(corrupt, h));
  EXPECT_EQ(h.decoded_size(), 64u);
  EXPECT_EQ(h.info.Image.ColorType, 5);

  // The 120000 colour-plane bytes of 300 x 200 pixels cannot come from 60 bytes:
  // refused, and the header left as it was.
  const Bytes implausible = cat({header(3, 300, 200, 0, 0, 20), pattern(60)});
  const kvz::Status s = kvz::probe(implausible, h);
  EXPECT_EQ(s.code(), Error::implausible_size) << s.message();
  // Still the 64 of the first probe: the refused one did not touch `h`.
  EXPECT_EQ(h.decoded_size(), 64u);
}

// Only a frame whose layout fixes its length has an end before the container's.
TEST(Api, ProbeGivesTheFrameEndWhereTheLayoutFixesIt) {
  struct Case {
    Bytes container;
    std::uint64_t end;
  };
  const Case cases[] = {
      {cat({header(5, 2, 2), pattern(16), Bytes(3, 0)}), 16 + 16},              // small frame, 3 bytes more
      {cat({header(0, 8, 4, 0x20), pattern(64), Bytes(5, 0)}), 12 + 64},        // raw colour type 0
      {cat({header(5, 4, 3), kvz_test::literal_first_stage(pattern(48))}), 0},  // coded
  };
  for (const Case& c : cases) {
    kvz::Header h;
    ASSERT_TRUE(kvz::probe(c.container, h));
    EXPECT_EQ(h.frame_end, c.end);
  }
}

TEST(Api, ProbeGivesEveryFieldOfTheHeader) {
  const Bytes colour = kvz_test::literal_first_stage(pattern(2 * 5 * 5));
  const Bytes alpha = kvz_test::literal_first_stage(pattern(6 * 5));
  Bytes container =
      cat({header(4, 5, 5, 0x80 | 0x40 | 0x1F, 0x80 | 0x07, static_cast<std::uint32_t>(colour.size())), colour, alpha});
  container[16] = 2, container[18] = 3, container[20] = 4, container[22] = 5;  // frame count 2, animation values
  kvz::Header h;
  ASSERT_TRUE(kvz::probe(container, h));
  const KVZns::DecoderInfo& i = h.info;
  EXPECT_EQ((std::vector<std::uint64_t>{h.width(), h.height(), h.colour_type(), h.bytes_per_pixel(), h.decoded_size()}),
            (std::vector<std::uint64_t>{5, 5, 4, 3, 75}));
  EXPECT_EQ((std::vector<std::int32_t>{
                i.Image.Width, i.Image.Height, i.Image.BitsPerPixel, i.Image.HasAlpha, i.Image.ColorType, i.HeaderSize,
                i.AlphaPlaneOffset, i.IsAnimated, i.IsRaw, i.Byte4Bit6, i.AnimationBit, i.Byte4Bits0to4, i.FrameCount,
                i.AnimWord18, i.AnimWord20, i.AnimByte22, i.Byte5Bits0to2, i.ColorPlaneMode, i.AlphaPlaneMode}),
            (std::vector<std::int32_t>{5, 5, 24, 1, 4, 24, static_cast<std::int32_t>(colour.size()), 1, 0, 1, 1, 31, 2,
                                       3, 4, 5, 7, 1, 1}));
  EXPECT_EQ(i.Version.VersionHeaderSize, 24);
  EXPECT_EQ(i.Version.IsMultiFrame, 1);
  EXPECT_EQ(i.Version.Byte5Bit7, 1);
}

TEST(Api, DecodeGivesExactlyTheFramesBytes) {
  for (std::uint8_t type = 0; type < 8; ++type) {
    // The odd width of 5 matters for types 3 and 4, whose alpha rows are then padded; the padding
    // must not reach the decoded bytes.
    const std::size_t n = (type == 0 ? 2u : type < 5 ? 3u : 4u) * 5 * 5;
    const Bytes decoded = pattern(n, type);
    const Bytes container = encode(type, 5, 5, decoded);

    kvz::Image image;
    ASSERT_TRUE(kvz::decode(container, image)) << int{type};
    EXPECT_EQ(image.pixels, decoded) << int{type};
    EXPECT_EQ(image.header.info.Image.ColorType, type);
    EXPECT_EQ(image.header.decoded_size(), n);

    // Four bytes more than the frame needs: they must keep the marker, which shows that
    // decode_into stops at n.
    Bytes out(n + 4, kUntouched);
    ASSERT_TRUE(kvz::decode_into(container, out)) << int{type};
    EXPECT_EQ(kvz_test::first(out, n), decoded) << int{type};
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, kUntouched)) << int{type};
  }
}

TEST(Api, DecodeIntoRefusesTooSmallAnOutput) {
  // One byte short of the 64 needed. The refusal has to come before the first write, so the whole
  // buffer keeps its marker.
  Bytes out(63, kUntouched);
  const kvz::Status s = kvz::decode_into(kWorkedExample, out);
  EXPECT_EQ(s.code(), Error::output_too_small);
  EXPECT_EQ(s.message(), "decodes to 64 bytes, the output holds 63");
  EXPECT_EQ(out, Bytes(63, kUntouched));
}

TEST(Api, RefusalsGiveCodeOffsetAndMessageAndLeaveTheOutput) {
  for (const kvz_test::Refusal& r : kvz_test::refusals()) {
    kvz::Image image;
    // Recognisable contents, to show that a refused decode leaves the caller's image alone and
    // does not clear it.
    image.pixels = {1, 2, 3};
    const kvz::Status s = kvz::decode(r.container, image);
    EXPECT_FALSE(s.ok()) << r.what;
    EXPECT_EQ(s.code(), r.code) << r.what << ": " << kvz::error_name(s.code());
    EXPECT_EQ(s.offset(), r.offset) << r.what;
    EXPECT_EQ(s.message(), r.message) << r.what;
    EXPECT_EQ(image.pixels, (Bytes{1, 2, 3})) << r.what;
  }
}

TEST(Api, LimitsApplyPerCall) {
  // One byte below what the frame needs; the limit of 64 further down must pass, so the bound is
  // inclusive.
  const kvz::Limits tight{63};
  kvz::Header h;
  kvz::Image image;
  Bytes out(64);
  for (const kvz::Status& s : {kvz::probe(kWorkedExample, h, tight), kvz::decode(kWorkedExample, image, tight),
                               kvz::decode_into(kWorkedExample, out, tight)}) {
    EXPECT_EQ(s.code(), Error::limit_exceeded);
    EXPECT_EQ(s.offset(), 6);
    EXPECT_EQ(s.message(), "needs 64 bytes at once, above the limit of 63");
  }
  EXPECT_TRUE(kvz::decode(kWorkedExample, image, kvz::Limits{64}));
  EXPECT_EQ(image.pixels, kvz_test::worked_example_pixels());
}

// 20000 x 20000 pixels of one dictionary word: 1.6 GB from 1.6 MB, which the
// bytes could decode to, and the default limit of 1 GiB refuses.
TEST(Api, DefaultLimitRefusesGigabytes) {
  Bytes runs(399'999'999 / 255, 255);
  runs.push_back(399'999'999 % 255);
  const Bytes container = cat({header(5, 20000, 20000),
                               le32(1),
                               le32(1),
                               le32(static_cast<std::uint32_t>(runs.size())),
                               le32(0),
                               {1, 2, 3, 4},
                               {1},
                               runs});
  kvz::Image image;
  const kvz::Status s = kvz::decode(container, image);
  EXPECT_EQ(s.code(), Error::limit_exceeded);
  EXPECT_EQ(s.message(), "needs 1600000000 bytes at once, above the limit of 1073741824");
  try {
    KVZns::MyKVZ().aKVZ(container);
    ADD_FAILURE() << "no error";
  } catch (const KVZns::DecodeError& e) {
    EXPECT_EQ(e.code(), Error::limit_exceeded);
  }
}

TEST(Api, LegacyBuffersInBothLayouts) {
  // Selector 3: a first-stage stream, at byte 16 or 12; 4 x 4 pixels of 4 or 2 bytes.
  const Bytes stream(kWorkedExample.begin() + 16, kWorkedExample.end());
  Bytes head16 = header(5, 4, 4, 0, 3);
  Bytes head12 = header(0, 4, 4, 0, 3);
  Bytes stream12 = stream;
  stream12.back() = 7;  // eight words
  kvz::LegacyImage image;
  ASSERT_TRUE(kvz::decode_legacy(cat({head16, stream}), kvz::LegacyLayout::header16, image));
  EXPECT_EQ(image.pixels, kvz_test::worked_example_pixels());
  EXPECT_EQ(image.bytes_per_pixel, 4u);
  ASSERT_TRUE(kvz::decode_legacy(cat({head12, stream12}), kvz::LegacyLayout::header12, image));
  EXPECT_EQ(image.pixels, kvz_test::first(kvz_test::worked_example_pixels(), 32));
  EXPECT_EQ(image.width, 4u);
  EXPECT_EQ(image.height, 4u);
  EXPECT_EQ(image.bytes_per_pixel, 2u);

  head16[5] = 2;  // names no coding
  const kvz::Status s = kvz::decode_legacy(cat({head16, stream}), kvz::LegacyLayout::header16, image);
  EXPECT_EQ(s.code(), Error::unknown_selector);
  EXPECT_EQ(s.offset(), 5);
  EXPECT_EQ(s.message(), "selector 2 names no coding");
  EXPECT_EQ(image.pixels.size(), 32u);  // a refusal leaves the image as it was

  // A layout that is neither, which the enum's byte may hold.
  head16[5] = 3;
  const kvz::Status unknown = kvz::decode_legacy(cat({head16, stream}), static_cast<kvz::LegacyLayout>(2), image);
  EXPECT_EQ(unknown.code(), Error::unknown_legacy_layout);
  EXPECT_EQ(unknown.offset(), -1);
  EXPECT_EQ(unknown.message(), "legacy layout 2 is not header16 or header12");
  EXPECT_EQ(image.pixels.size(), 32u);
}

// From the header and the container's size alone: what a reader of files
// knows before it reads the frame data.
TEST(Api, ProbeHeaderChecksWhatTheHeaderAndTheSizeTell) {
  const Bytes head = kvz_test::first(kWorkedExample, kvz::kMaxHeaderBytes);
  const std::uint64_t size = kWorkedExample.size();
  const kvz::Limits defaults;
  const struct {
    const char* what;
    Bytes head;
    std::uint64_t size;
    kvz::Limits limits;
    Error error;
  } cases[] = {
      {"the whole header", head, size, defaults, Error::ok},
      {"no bytes", {}, size, defaults, Error::empty_input},
      {"head short of the header", kvz_test::first(head, 10), size, defaults, Error::truncated_header},
      {"container short of the header", head, 15, defaults, Error::truncated_header},
      {"bad magic", cat({{0x56, 0x4B}, Bytes(head.begin() + 2, head.end())}), size, defaults, Error::bad_magic},
      {"20000 x 20000 from 100 bytes", header(5, 20000, 20000), 100, defaults, Error::expansion_exceeded},
      {"the container and n at the limit", head, size, {size + 64, 1 << 16, 1 << 20}, Error::ok},
      {"the container and n past the limit", head, size, {size + 63, 1 << 16, 1 << 20}, Error::limit_exceeded},
      {"a container past the limit", head, std::uint64_t{1} << 31, defaults, Error::limit_exceeded},
      {"a container of 2^64 - 1 bytes", head, UINT64_MAX, defaults, Error::limit_exceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvz::Header h;
    const kvz::Status s = kvz::probe_header(c.head, c.size, h, c.limits);
    EXPECT_EQ(s.code(), c.error) << s.message();
    if (c.error != Error::ok) continue;
    kvz::Header whole;
    ASSERT_TRUE(kvz::probe(kWorkedExample, whole));
    EXPECT_EQ(h.decoded_size(), whole.decoded_size());
    EXPECT_EQ(h.info.HeaderSize, whole.info.HeaderSize);
    EXPECT_EQ(h.frame_end, whole.frame_end);
  }
  kvz::Header h;
  EXPECT_EQ(kvz::probe_header(head, std::uint64_t{1} << 31, h).message(),
            "needs 2147483712 bytes at once, above the limit of 1073741824");
  // Sizes past INT64_MAX print as they are.
  EXPECT_EQ(kvz::probe_header(head, UINT64_MAX, h, {UINT64_MAX - 1, 1 << 16, 1 << 20}).message(),
            "needs 18446744073709551615 bytes at once, above the limit of 18446744073709551614");
}

// Into the caller's buffer, as decode_legacy decodes into its own: the same
// pixels, the same refusals, and nothing written past the plane and its slack.
TEST(Api, LegacyDecodeIntoTheCallersBuffer) {
  const Bytes buffer = cat({header(5, 4, 4, 0, 3), Bytes(kWorkedExample.begin() + 16, kWorkedExample.end())});
  const std::size_t plane = 4 * 4 * 4, output = plane + kvz::kLegacySlackBytes;
  kvz::LegacyImage probed;
  ASSERT_TRUE(kvz::probe_legacy(buffer, kvz::LegacyLayout::header16, probed));
  EXPECT_EQ(probed.width, 4u);
  EXPECT_EQ(probed.height, 4u);
  EXPECT_EQ(probed.bytes_per_pixel, 4u);
  EXPECT_TRUE(probed.pixels.empty());

  Bytes out(output + 1, kUntouched);
  ASSERT_TRUE(kvz::decode_legacy_into(buffer, kvz::LegacyLayout::header16, out));
  EXPECT_EQ(kvz_test::first(out, plane), kvz_test::worked_example_pixels());
  EXPECT_EQ(out[output - 1], 0);  // the slack zero-filled, as decode_legacy's own
  EXPECT_EQ(out[output], kUntouched);

  Bytes short_out(output - 1, kUntouched);
  kvz::Status s = kvz::decode_legacy_into(buffer, kvz::LegacyLayout::header16, short_out);
  EXPECT_EQ(s.code(), Error::output_too_small) << s.message();
  EXPECT_EQ(short_out, Bytes(output - 1, kUntouched));

  // The caller's buffer counts against the memory limit as decode_legacy's own does.
  const kvz::Limits tight{output - 1, 1 << 16, 1 << 20};
  kvz::LegacyImage image;
  s = kvz::decode_legacy(buffer, kvz::LegacyLayout::header16, image, tight);
  EXPECT_EQ(s.code(), Error::limit_exceeded);
  EXPECT_EQ(kvz::probe_legacy(buffer, kvz::LegacyLayout::header16, probed, tight).message(), s.message());
  Bytes untouched(output, kUntouched);
  EXPECT_EQ(kvz::decode_legacy_into(buffer, kvz::LegacyLayout::header16, untouched, tight).message(), s.message());
  EXPECT_EQ(untouched, Bytes(output, kUntouched));

  // A layout that is neither, refused alike.
  const auto neither = static_cast<kvz::LegacyLayout>(2);
  s = kvz::decode_legacy(buffer, neither, image);
  EXPECT_EQ(s.code(), Error::unknown_legacy_layout);
  EXPECT_EQ(kvz::probe_legacy(buffer, neither, probed).message(), s.message());
  EXPECT_EQ(kvz::decode_legacy_into(buffer, neither, untouched).message(), s.message());
  EXPECT_EQ(untouched, Bytes(output, kUntouched));
}

// A Decoder keeps plane mode 2's work memory from frame to frame, growing and
// then reusing it: each frame decodes as the one-shot calls decode it, and a
// refusal leaves the decoder able to go on. So does one that decodes the two
// planes of colour types 3 and 4 on two threads.
// The process's resident bytes (VmRSS) or the most of them since the last
// reset (VmHWM), from /proc/self/status.
std::uint64_t resident_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << field << " not in /proc/self/status";
  return 0;
}

// How far `call` raises the process's peak of resident bytes.
std::uint64_t peak_growth(const std::function<void()>& call) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak becomes what is resident now
  const std::uint64_t before = resident_bytes("VmRSS");
  EXPECT_LE(resident_bytes("VmHWM"), before + (1 << 20)) << "the peak was not reset";
  call();
  return resident_bytes("VmHWM") - before;
}

// A legacy decode holds its output once, whether it gives a vector or the
// C interface's buffer: 64 MiB of pixels from a 40-byte buffer stay within a
// memory limit just above them.
// (Selector 7 writes only its stream's bytes and leaves the rest 0.)
TEST(Api, LegacyDecodesHoldOneOutputWithinTheirMemoryLimit) {
  const Bytes buffer = cat({header(5, 4096, 4096, 0, 7), kvz_test::literal_second_stage(Bytes(16, 7))});
  const std::uint64_t output = 4096ull * 4096 * 4;
  const std::uint64_t limit = output + kvz::kLegacySlackBytes + (64 << 10);
  // ASan's shadow takes an eighth beside what it hands out.
  const std::uint64_t most = limit + limit / 8 + (2 << 20);
  const kvz::Limits limits{limit, std::uint64_t{1} << 40, 1 << 20};

  std::uint64_t growth = peak_growth([&] {
    kvz::LegacyImage image;
    ASSERT_TRUE(kvz::decode_legacy(buffer, kvz::LegacyLayout::header16, image, limits));
    EXPECT_EQ(image.pixels.size(), output);
  });
  EXPECT_LE(growth, most) << "kvz::decode_legacy";

  const kvz_limits c_limits{limits.max_memory_bytes, limits.max_expansion, limits.expansion_floor};
  growth = peak_growth([&] {
    kvz_legacy_image image;
    kvz_refusal refusal;
    ASSERT_EQ(kvz_decode_legacy(buffer.data(), buffer.size(), KVZ_LEGACY_HEADER16, &c_limits, &image, &refusal),
              KVZ_ERR_OK)
        << refusal.message;
    EXPECT_EQ(image.size, output);
    EXPECT_EQ(image.width, 4096u);
    EXPECT_EQ(image.pixels[0], 7);
    EXPECT_EQ(image.pixels[output - 1], 0);
    kvz_free(image.pixels);
  });
  EXPECT_LE(growth, most) << "kvz_decode_legacy";
}

TEST(Api, DecoderKeepsItsMemoryAndDecodesAsTheOneShotCalls) {
  kvz::EncodeOptions options;
  options.colour_plane = kvz::PlaneMode::second_stage;
  options.alpha_plane = kvz::PlaneMode::second_stage;
  const struct {
    std::uint8_t type;
    std::uint16_t w, h;
  } frames[] = {{5, 40, 30},   {5, 200, 150}, {1, 17, 9}, {3, 61, 33},
                {5, 200, 150}, {4, 300, 200}, {0, 8, 8},  {3, 61, 33}};
  for (const unsigned threads : {1u, 2u}) {
    kvz::Decoder decoder(threads);
    for (const auto& f : frames) {
      options.colour_type = f.type;
      const Bytes pixels = pattern((f.type == 0 ? 2u : f.type < 5 ? 3u : 4u) * f.w * f.h, f.type);
      Bytes container;
      ASSERT_TRUE(kvz::encode(pixels, f.w, f.h, options, container));
      kvz::Image image;
      ASSERT_TRUE(decoder.decode(container, image)) << int{f.type};
      EXPECT_EQ(image.pixels, pixels) << int{f.type};
      Bytes out(pixels.size() + 2, kUntouched);
      ASSERT_TRUE(decoder.decode_into(container, out)) << int{f.type};
      EXPECT_EQ(kvz_test::first(out, pixels.size()), pixels) << int{f.type};

      Bytes cut = container;
      cut.resize(cut.size() - 1);
      const kvz::Status one_shot = kvz::decode_into(cut, out), kept = decoder.decode_into(cut, out);
      EXPECT_FALSE(kept.ok()) << int{f.type};
      EXPECT_EQ(kept.code(), one_shot.code()) << int{f.type};
      EXPECT_EQ(kept.message(), one_shot.message()) << int{f.type};
    }
    kvz::Image image;
    EXPECT_EQ(decoder.decode(kWorkedExample, image, kvz::Limits{63}).code(), Error::limit_exceeded);
  }
}

// Both interfaces name the kernel that the processor query implies; the
// portable build has the baseline alone.
TEST(Api, BlockKernelNameFollowsTheProcessor) {
  EXPECT_EQ(kvz::block_kernel_name(), kvz_test::implied_block_kernel());
  EXPECT_STREQ(kvz_block_kernel_name(), kvz::block_kernel_name());
#ifdef KVZ_PORTABLE
  EXPECT_STREQ(kvz::block_kernel_name(), "baseline");
#endif
}

TEST(Api, CallsOnManyThreadsAreIndependent) {
  std::vector<Bytes> containers, expected;
  for (std::uint8_t type = 0; type < 8; ++type) {
    expected.push_back(pattern((type == 0 ? 2u : type < 5 ? 3u : 4u) * 37 * 29, type));
    containers.push_back(encode(type, 37, 29, expected.back()));
  }
  // One const object used by all threads at once, while each image and bitmap is local to its
  // thread.
  const KVZns::MyKVZ shared;
  // Threads only count mismatches here; the one expectation runs after the joins, when the count
  // is final.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Thread t starts at container t, so the threads mix colour types, and 40 rounds take each
        // through all 8 containers five times.
        const std::size_t k = static_cast<std::size_t>(t + i) % containers.size();
        kvz::Image image;
        if (!kvz::decode(containers[k], image) || image.pixels != expected[k]) ++wrong;
        const KVZns::Bitmap b = shared.aKVZ(containers[k]);
        // Compares the frame's own bytes only: a type 0 frame fills 2146 of the bitmap's 4292
        // bytes.
        if (!std::equal(expected[k].begin(), expected[k].end(), b.pixels().begin())) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
