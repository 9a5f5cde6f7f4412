// SPDX-License-Identifier: MIT
// Hostile inputs: tiny files that declare huge sizes are refused, through
// every entry, before anything large is allocated; the most one of under 256
// bytes may make a call hold stays within 64 MB; and no input makes the
// decoder do more work than its input and output sizes warrant.
//
// Memory is measured by a counting operator new (the library allocates only
// through new). Work is measured by counting the basic blocks that the
// library executes: this test links a copy of it built with
// -fsanitize-coverage=trace-pc, whose every block calls the counter below.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "codec/plane_codec.h"
#include "common/cpu.h"
#include "frame/frame_decode.h"
#include "host/legacy_entries.h"
#include "kvz/anatomy.h"
#include "kvz/decode.h"
#include "kvz/decoder.h"
#include "kvz/my_kvz.h"
#include "legacy_support.h"

namespace {

// The blocks that this thread executes (the work tests decode on one), and
// the bytes live and the most live at once, which a Decoder's side thread
// allocates too.
thread_local std::uint64_t g_blocks = 0;
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_new(std::size_t size) {
  const std::size_t live = g_live += size;
  std::size_t peak = g_peak;
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

// Out of line, so that no caller sees malloc and free pair up with new and delete.
KVZ_NOINLINE void* counted_new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) return nullptr;
  *block = size;
  count_new(size);
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

KVZ_NOINLINE void counted_delete(void* p) {
  if (p == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  g_live -= *block;
  std::free(block);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() { ++g_blocks; }

void* operator new(std::size_t size) {
  if (void* p = counted_new(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
// Aligned blocks (the decoder's work memory) are counted alike; the count's
// header is padded to the alignment. Windows' C library has no aligned_alloc,
// and its aligned blocks go back through _aligned_free.
#ifdef _WIN32
void* aligned_block(std::size_t alignment, std::size_t size) { return _aligned_malloc(size, alignment); }
void free_aligned_block(void* block) { _aligned_free(block); }
#else
void* aligned_block(std::size_t alignment, std::size_t size) { return std::aligned_alloc(alignment, size); }
void free_aligned_block(void* block) { std::free(block); }
#endif
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  const auto a = static_cast<std::size_t>(align);
  void* block = aligned_block(a, (size + 2 * a - 1) / a * a);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  count_new(size);
  return static_cast<char*>(block) + a;
}
void operator delete(void* p, std::align_val_t align) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - static_cast<std::size_t>(align);
  g_live -= *static_cast<std::size_t*>(block);
  free_aligned_block(block);
}

namespace {

using kvz::Error;
using kvz::detail::LegacyForm;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::header;
using kvz_test::le32;

// What one decode cost: the most bytes held at once and the blocks executed.
struct Cost {
  std::size_t peak_bytes;
  std::uint64_t blocks;
};

template <typename Decode>
Cost measure(Decode decode) {
  g_peak = g_live.load();
  const std::size_t before = g_live;
  const std::uint64_t blocks = g_blocks;
  decode();
  return {g_peak - before, g_blocks - blocks};
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What a refusal before allocating may hold: its message.
constexpr std::size_t kNothing = 4096;

// A plane mode 2 stream that states a 16-byte rebuild and carries `bit_bytes`
// bytes of bits: a plane of about 65,280 bytes for each of them could come
// from it, as far as its size tells.
Bytes bits_only_second_stage(std::uint32_t bit_bytes) {
  return cat({le32(16), le32(bit_bytes), le32(0), Bytes(bit_bytes, 0), le32(0)});
}

// Two planes in plane mode 2 that share one stream (alpha offset 0).
Bytes shared_two_planes(std::uint16_t W, std::uint16_t H, std::uint32_t bit_bytes) {
  return cat({header(3, W, H, 0, 0x60, 0), bits_only_second_stage(bit_bytes)});
}

// A hostile container, the limits it is decoded under, the refusal every frame
// entry gives, and the most any entry may hold on the way. A frame that
// passes the checks is refused only as it decodes, which probe does not do.
struct FrameCase {
  const char* name;
  Bytes container;
  kvz::Limits limits;
  Error error;
  std::size_t max_peak;
  bool passes_probe = false;
};

std::vector<FrameCase> frame_cases() {
  const kvz::Limits defaults;
  Bytes alpha_cut = cat({header(3, 2000, 2000, 0, 0x40, 12 + 130 + 4), bits_only_second_stage(130), Bytes(4)});
  return {
      {"colour type 5, 16384 x 16383, no plane stream", header(5, 16384, 16383), defaults, Error::truncated_data,
       kNothing},
      {"colour type 0, 16384 x 16383, no plane stream", header(0, 16384, 16383), defaults, Error::truncated_data,
       kNothing},
      {"20000 x 20000 from 22 bytes", cat({header(7, 20000, 20000), le32(1), le32(1), le32(1), le32(0), Bytes(6)}),
       defaults, Error::implausible_size, kNothing},
      {"two planes, 20000 x 20000 from 32 bytes", cat({header(3, 20000, 20000), Bytes(32)}), defaults,
       Error::implausible_size, kNothing},
      {"raw colour type 0, 4096 x 4096 from 100 bytes", cat({header(0, 4096, 4096, 0x20), Bytes(100)}), defaults,
       Error::truncated_data, kNothing},
      {"raw colour plane, 4096 x 4096 from 100 bytes", cat({header(4, 4096, 4096, 0x20), Bytes(100)}), defaults,
       Error::truncated_data, kNothing},
      {"alpha plane stream of 4 bytes behind a plausible colour plane", alpha_cut, defaults, Error::truncated_data,
       kNothing},
      {"plane mode 2 stating a rebuild of 0xFFFFFFFF bytes",
       cat({header(5, 4, 4, 0, 0x40), le32(0xFFFFFFFF), le32(3), le32(8), Bytes(15)}), defaults,
       Error::implausible_size, kNothing},
      {"65535 x 65535", cat({header(5, 65535, 65535), Bytes(16)}), defaults, Error::frame_too_large, kNothing},
      // 16,848,000 decoded bytes from 204: past both the floor and the ratio.
      {"two planes from one stream, past the expansion bound", shared_two_planes(2400, 2340, 172), defaults,
       Error::expansion_exceeded, kNothing},
      // 3 MiB of output, 2 MiB and 1 MiB of planes: each within 4 MiB, together not.
      {"buffers within the memory limit, their sum not", shared_two_planes(1024, 1024, 40), kvz::Limits{4 * kMiB},
       Error::limit_exceeded, kNothing},
      // The most that fewer than 256 bytes may make a call hold: 13,363,200
      // decoded bytes from 204, within the ratio; the stream then fails to decode.
      {"two planes from one stream, within the expansion bound", shared_two_planes(2400, 1856, 172), defaults,
       Error::missing_word, 64 * kMiB, true},
  };
}

TEST(HostileInput, TinyFramesAreBoundedThroughEveryEntry) {
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.container.size(), 256u);
    KVZns::DecoderInfo info;
    ASSERT_EQ(kvz::detail::TevraDecCommon_QGetDecoderInfo(c.container, info), 1);
    // An output of n bytes, or as much as a test may hold, for the entries that take one.
    Bytes out(std::min(static_cast<std::size_t>(kvz::detail::frame_output_size(info)), 32 * kMiB));
    const auto expect = [&](const char* entry, Error code, const Cost& cost) {
      EXPECT_EQ(code, c.error) << entry << ": " << kvz::error_name(code);
      EXPECT_LE(cost.peak_bytes, c.max_peak) << entry;
      std::printf("%-62s %-18s peak %9zu bytes\n", c.name, entry, cost.peak_bytes);
    };
    kvz::Status status;
    kvz::Header probed;
    Cost cost = measure([&] { status = kvz::probe(c.container, probed, c.limits); });
    if (c.passes_probe) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      expect("probe", status.code(), cost);
    }
    kvz::Image image;
    cost = measure([&] { status = kvz::decode(c.container, image, c.limits); });
    expect("decode", status.code(), cost);
    kvz::Anatomy anatomy;
    cost = measure([&] { status = kvz::explain(c.container, anatomy, c.limits); });
    expect("explain", status.code(), cost);
    cost = measure([&] { status = kvz::decode_into(c.container, out, c.limits); });
    expect("decode_into", status.code(), cost);
    Error thrown = Error::ok;
    cost = measure([&] {
      try {
        KVZns::MyKVZ(c.limits).aKVZ(c.container);
      } catch (const KVZns::DecodeError& e) {
        thrown = e.code();
      }
    });
    expect("aKVZ", thrown, cost);
    kvz::detail::DecodeContext context{c.limits, 0, {}};
    cost = measure([&] { EXPECT_EQ(kvz::detail::TevraDecodeFrame(c.container, out, &context), 0); });
    expect("TevraDecodeFrame", context.fault.code, cost);
  }
}

// A salvage keeps to the limits of a decode: it refuses what they refuse,
// holds no more than a decode would beside the frame's n bytes (which the
// expansion limit bounds), and its plane mode 2 work memory stays within what
// the stream's bits could rebuild, whatever the rebuilt stream's head states.
TEST(HostileInput, SalvageCostsNoMoreThanADecode) {
  std::vector<FrameCase> cases = frame_cases();
  // A rebuilt stream of 192 MiB, within the memory limit, whose head states
  // a dictionary past its end: units 0 and 1 give D, copies of unit 1 the
  // rest of its head. A decode that kept it whole would hold 192 MiB.
  const Bytes huge_head =
      cat({le32(0x0C000000), le32(3), le32(0), Bytes{0xFF, 0xFF, 0xFF}, Bytes{0xFF, 0xFF, 0xFF, 0x0B}});
  cases.push_back({"plane mode 2 whose rebuilt head states 192 MiB", cat({header(5, 64, 64, 0, 0x40), huge_head}),
                   kvz::Limits{}, Error::implausible_size, kNothing});
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    KVZns::DecoderInfo info;
    ASSERT_EQ(kvz::detail::TevraDecCommon_QGetDecoderInfo(c.container, info), 1);
    const auto n = static_cast<std::size_t>(kvz::detail::frame_output_size(info));
    kvz::Image plain, salvaged;
    kvz::SalvageReport report;
    kvz::Status plain_status, status;
    measure([&] { plain_status = kvz::decode(c.container, plain, c.limits); });
    const Cost cost = measure([&] { status = kvz::decode(c.container, salvaged, report, c.limits); });
    EXPECT_FALSE(status.ok());
    std::printf("%-62s %-18s peak %9zu bytes, %u rows\n", c.name, kvz::error_name(status.code()), cost.peak_bytes,
                report.rows_salvaged);
    const Error code = plain_status.code();
    if (code == Error::expansion_exceeded || code == Error::limit_exceeded || code == Error::frame_too_large) {
      EXPECT_EQ(status.code(), code);
      EXPECT_LE(cost.peak_bytes, kNothing);
    } else {
      EXPECT_LE(cost.peak_bytes, std::max(c.max_peak, n + kNothing));
    }
  }
}

// A hostile legacy buffer, the outcome of the whole-buffer decodes, that of
// the entries into a caller's output (which refuse only what they would
// fill), and the most any entry may hold.
struct LegacyCase {
  const char* name;
  Bytes buffer;
  LegacyForm form;
  Error error;
  Error into_callers_output;
  std::size_t max_peak = kNothing;
};

TEST(HostileInput, TinyLegacyBuffersAreBoundedThroughEveryEntry) {
  using kvz_test::buffer;
  // One literal word, then the end opcode.
  const Bytes one_word = kvz_test::legacy({}, {kvz_test::ops(3, 0, 0, 0)}, Bytes(4, 7));
  const Bytes sixteen_bytes = kvz_test::literal_second_stage(Bytes(16, 7));
  const LegacyCase cases[] = {
      {"selector 9, 65535 x 4095 from one word", buffer(LegacyForm::header16, 9, 65535, 4095, one_word),
       LegacyForm::header16, Error::expansion_exceeded, Error::ok},
      // 1 MiB of zeros, within the floor: decoded, with no more held than that.
      {"selector 9, 512 x 512 from one word", buffer(LegacyForm::header16, 9, 512, 512, one_word), LegacyForm::header16,
       Error::ok, Error::ok, kMiB + 4096 + 64},
      {"selector 25, 65535 x 4095 from one word", buffer(LegacyForm::header12, 25, 65535, 4095, one_word),
       LegacyForm::header12, Error::expansion_exceeded, Error::ok},
      {"selector 7, 65535 x 4095 from 16 bytes", buffer(LegacyForm::header16, 7, 65535, 4095, sixteen_bytes),
       LegacyForm::header16, Error::expansion_exceeded, Error::ok},
      {"selector 3, 16000 x 16000 from 16 bytes", buffer(LegacyForm::header16, 3, 16000, 16000, Bytes(16)),
       LegacyForm::header16, Error::implausible_size, Error::implausible_size},
      {"selector 5, no stream", buffer(LegacyForm::header12, 5, 16000, 16000, {}), LegacyForm::header12,
       Error::truncated_data, Error::truncated_data},
      {"selector 1 stating a rebuild of 0xFFFFFFFF bytes",
       buffer(LegacyForm::header16, 1, 4, 4, cat({le32(0xFFFFFFFF), le32(3), le32(8), Bytes(15)})),
       LegacyForm::header16, Error::implausible_size, Error::implausible_size},
      {"selector 17, 16000 x 16000 from 22 bytes",
       buffer(LegacyForm::header16, 17, 16000, 16000, cat({le32(22), le32(3), le32(8), Bytes(15)})),
       LegacyForm::header16, Error::implausible_size, Error::implausible_size},
  };
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.buffer.size(), 256u);
    const bool wide = c.form == LegacyForm::header16;
    const auto expect_peak = [&](const char* entry, const Cost& cost) {
      EXPECT_LE(cost.peak_bytes, c.max_peak) << entry;
      std::printf("%-62s %-14s peak %9zu bytes\n", c.name, entry, cost.peak_bytes);
    };
    const auto expect = [&](const char* entry, Error code, Error expected, const Cost& cost) {
      EXPECT_EQ(code, expected) << entry << ": " << kvz::error_name(code);
      expect_peak(entry, cost);
    };
    kvz::LegacyImage image;
    kvz::Status status;
    Cost cost = measure([&] {
      status = kvz::decode_legacy(c.buffer, wide ? kvz::LegacyLayout::header16 : kvz::LegacyLayout::header12, image);
    });
    expect("decode_legacy", status.code(), c.error, cost);
    cost = measure([&] { (wide ? kvz::detail::ViewKV : kvz::detail::ViewKV16)(c.buffer); });
    expect_peak("ViewKV", cost);  // which tells no outcome
    Bytes out(64 * 1024);
    kvz::detail::DecodeContext context;
    const std::uint32_t W = c.buffer[6] | c.buffer[7] << 8, H = c.buffer[8] | c.buffer[9] << 8;
    cost = measure([&] {
      (wide ? kvz::detail::TevraDecode : kvz::detail::TevraDecode16)(c.buffer, out, W, H, wide ? 4 : 2, &context);
    });
    expect("TevraDecode", context.fault.code, c.into_callers_output, cost);
  }
}

// Plane mode 2 holds its rebuilt stream's non-literal part and a window for
// the literal words, not the whole rebuilt stream.
TEST(HostileInput, PlaneModeTwoHoldsTheNonLiteralPartAndAWindow) {
  const Bytes rebuilt = kvz_test::literal_first_stage(kvz_test::pattern(4 * kMiB));
  const Bytes container = cat({header(5, 1024, 1024, 0, 0x40), kvz_test::literal_second_stage(rebuilt)});
  const std::size_t resident = 16 + kMiB;  // the head and an index code for each word
  const std::size_t work = resident + 384 * 1024;
  ASSERT_GT(rebuilt.size(), work + kMiB);
  kvz::Image image;
  kvz::Status status;
  const Cost cost = measure([&] { status = kvz::decode(container, image); });
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(image.pixels, kvz_test::pattern(4 * kMiB));
  EXPECT_GE(cost.peak_bytes, 4 * kMiB + work);
  EXPECT_LE(cost.peak_bytes, 4 * kMiB + work + kNothing);
  // A limit that holds the output and the work memory, and one byte less.
  EXPECT_TRUE(kvz::decode(container, image, kvz::Limits{4 * kMiB + work}).ok());
  EXPECT_EQ(kvz::decode(container, image, kvz::Limits{4 * kMiB + work - 1}).code(), Error::limit_exceeded);
}

// A frame of colour type 5 whose plane is stored as literals in plane mode
// `mode`: in plane mode 2 its work memory is a byte a pixel and a window.
Bytes literal_frame(std::uint16_t W, std::uint16_t H, int mode) {
  const Bytes plane = kvz_test::literal_first_stage(kvz_test::pattern(4u * W * H));
  return cat({header(5, W, H, 0, mode == 2 ? 0x40 : 0), mode == 2 ? kvz_test::literal_second_stage(plane) : plane});
}

// Two planes (colour type 3, even W) stored as literals in the plane modes given.
Bytes literal_two_planes(std::uint16_t W, std::uint16_t H, int colour_mode, int alpha_mode) {
  const auto stream = [](const Bytes& plane, int mode) {
    const Bytes first = kvz_test::literal_first_stage(plane);
    return mode == 2 ? kvz_test::literal_second_stage(first) : first;
  };
  const Bytes colour = stream(kvz_test::pattern(2u * W * H, 3), colour_mode);
  const Bytes alpha = stream(kvz_test::pattern(std::size_t{W} * H, 4), alpha_mode);
  const auto modes = static_cast<std::uint8_t>((colour_mode == 2 ? 0x40 : 0) | (alpha_mode == 2 ? 0x20 : 0));
  return cat({header(3, W, H, 0, modes, static_cast<std::uint32_t>(colour.size())), colour, alpha});
}

// The least memory limit under which a one-shot call takes the frame.
std::uint64_t least_limit(const Bytes& container) {
  std::uint64_t refused = 0, taken = kvz::Limits{}.max_memory_bytes;
  kvz::Header header;
  while (taken - refused > 1) {
    const std::uint64_t middle = refused + (taken - refused) / 2;
    (kvz::probe(container, header, kvz::Limits{middle}) ? taken : refused) = middle;
  }
  return taken;
}

// A Decoder reused across frames of different sizes and modes holds, in each
// call, no more than that call's memory limit, counting the work memory it
// kept from earlier frames: what it kept goes before the call allocates
// anything (its output too), also when the call is refused, or comes after a
// refusal, and with the two threads' blocks. The big frames leave blocks of
// about 1.4 MB; each frame that follows is decoded under the least limit that
// takes it, or one byte less.
TEST(HostileInput, DecoderReuseHoldsNoMoreThanEachCallsLimit) {
  const Bytes big = literal_frame(1024, 1024, 2), big_two = literal_two_planes(1024, 1024, 2, 2);
  Bytes cut_big = big;
  cut_big.resize(cut_big.size() - 4);  // refused as it decodes, after taking its work memory
  const Bytes first = literal_frame(512, 512, 1), second = literal_frame(512, 512, 2);
  const Bytes two = literal_two_planes(512, 512, 1, 2);
  constexpr std::uint64_t kLeast = 0, kBelowLeast = 1, kDefault = 2;
  const struct {
    const char* what;
    const Bytes& container;
    std::uint64_t limit;
    Error error;
  } steps[] = {
      {"plane mode 2, 1024 x 1024", big, kDefault, Error::ok},
      {"plane mode 1, 512 x 512", first, kLeast, Error::ok},
      {"plane mode 2, 1024 x 1024, again", big, kDefault, Error::ok},
      {"plane mode 1, 512 x 512, refused by the limit", first, kBelowLeast, Error::limit_exceeded},
      {"plane mode 2, 512 x 512", second, kLeast, Error::ok},
      {"plane mode 2, 1024 x 1024, cut short", cut_big, kDefault, Error::missing_word},
      {"plane mode 1, 512 x 512, after a refusal", first, kLeast, Error::ok},
      {"two planes in plane mode 2, 1024 x 1024", big_two, kDefault, Error::ok},
      {"two planes in plane modes 1 and 2, 512 x 512", two, kLeast, Error::ok},
      {"two planes in plane mode 2, 1024 x 1024, again", big_two, kDefault, Error::ok},
      {"plane mode 1, 512 x 512, after two planes", first, kLeast, Error::ok},
  };
  for (const unsigned threads : {1u, 2u}) {
    for (const bool into : {false, true}) {
      const std::size_t base = g_live;
      kvz::Decoder decoder(threads);
      for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.what) + (into ? ", decode_into" : ", decode") + ", threads " +
                     std::to_string(threads));
        const std::uint64_t least = least_limit(step.container);
        const kvz::Limits limits{step.limit == kDefault ? kvz::Limits{}.max_memory_bytes : least - step.limit};
        kvz::Header header;
        ASSERT_TRUE(kvz::probe(step.container, header));
        // The most held at any allocation of the call, and when it returns:
        // what the call kept from before counts until it goes.
        kvz::Status status;
        std::size_t peak = 0;
        if (into) {
          Bytes out(header.decoded_size());
          g_peak = base;
          status = decoder.decode_into(step.container, out, limits);
          peak = std::max(g_peak.load(), g_live.load()) - base;
        } else {
          kvz::Image image;
          g_peak = base;
          status = decoder.decode(step.container, image, limits);
          peak = std::max(g_peak.load(), g_live.load()) - base;
        }
        EXPECT_EQ(status.code(), step.error) << status.message();
        EXPECT_LE(peak, limits.max_memory_bytes + kNothing);
        std::printf("%-48s threads %u %-11s peak %9zu bytes, limit %10llu\n", step.what, threads,
                    into ? "decode_into" : "decode", peak, static_cast<unsigned long long>(limits.max_memory_bytes));
      }
    }
  }
}

TEST(HostileInput, SecondStageRefusesSizesBeyondAnyBuffer) {
  const Bytes stream = cat({le32(0xFFFFFFFF), le32(1), le32(0), Bytes(5)});
  std::uint8_t out[64];
  kvz::detail::Fault fault;
  const Cost cost =
      measure([&] { EXPECT_EQ(kvz::detail::KV_WCodec_2nd_decode(stream, out, &fault), kvz::detail::kRefused); });
  EXPECT_EQ(fault.code, kvz::Error::limit_exceeded);
  EXPECT_EQ(cost.peak_bytes, 0u);
}

// Inputs of a few kilobytes built to make a decoder work hard.

// One dictionary entry, each of its references repeated by a run code of 255s
// (each such byte adds 255 words): about 1020 output bytes per input byte.
Bytes heavy_first_stage(std::size_t run_bytes, std::uint32_t& words) {
  const std::size_t references = 16;
  const Bytes index(references, 1);
  Bytes run;
  for (std::size_t i = 0; i < references; ++i) {
    run.insert(run.end(), run_bytes / references, 255);
    run.push_back(0);
  }
  words = static_cast<std::uint32_t>(references * (1 + 255 * (run_bytes / references)));
  return cat({le32(1), le32(static_cast<std::uint32_t>(index.size())), le32(static_cast<std::uint32_t>(run.size())),
              le32(0), Bytes{1, 2, 3, 4}, index, run});
}

// Units 2 to 7 copies at distance 1 (nine 1 bits), then blocks of eight copies
// from two bits each (01): 64 output bytes per input byte.
Bytes heavy_second_stage(std::size_t bit_bytes) {
  Bytes bits(bit_bytes, 0xAA);
  bits[0] = 0xFF;
  const auto S = static_cast<std::uint32_t>(16 * (4 * bit_bytes - 4));
  return cat({le32(S), le32(static_cast<std::uint32_t>(bit_bytes)), le32(0), bits, le32(0x01020304)});
}

// A handful of blocks for each byte read or written, whatever the input (and
// at least one for each kilobyte written, so the counter does count).
void expect_work_bounded(const Cost& cost, std::size_t input, std::size_t output) {
  EXPECT_LT(cost.blocks, 16 * (input + output));
  EXPECT_GT(cost.blocks, output / 1024);
  std::printf("work: %llu blocks for %zu input and %zu output bytes; peak %zu bytes\n",
              static_cast<unsigned long long>(cost.blocks), input, output, cost.peak_bytes);
}

TEST(HostileInput, WorkIsBoundedByInputAndOutput) {
  const std::size_t kb = 4096;

  std::uint32_t words = 0;
  const Bytes runs = heavy_first_stage(kb, words);
  Bytes plane(4 * std::size_t{words});
  kvz::detail::Fault fault;
  Cost cost = measure([&] {
    EXPECT_EQ(kvz::detail::KV_WCodec_1st_decode(runs, plane, static_cast<std::int32_t>(words), 4, &fault),
              static_cast<std::int32_t>(plane.size()));
  });
  expect_work_bounded(cost, runs.size(), plane.size());
  EXPECT_EQ(cost.peak_bytes, 0u);

  const Bytes copies = heavy_second_stage(kb);
  Bytes rebuilt(16 * (4 * kb - 4));
  cost = measure([&] {
    EXPECT_EQ(kvz::detail::KV_WCodec_2nd_decode(copies, rebuilt, &fault), static_cast<std::int32_t>(rebuilt.size()));
  });
  expect_work_bounded(cost, copies.size(), rebuilt.size());

  // A frame whose plane is rebuilt from those copies, then refused by the first
  // stage: its work memory is all it holds, and it is the size that the
  // stream's bits allow.
  const Bytes frame = cat({header(7, 255, 255, 0, 0x40), copies});
  Bytes out(255 * 255 * 4);
  kvz::detail::DecodeContext context;
  cost = measure([&] { EXPECT_EQ(kvz::detail::TevraDecodeFrame(frame, out, &context), 0); });
  expect_work_bounded(cost, frame.size(), rebuilt.size());
  EXPECT_LE(cost.peak_bytes, rebuilt.size() + 1024);

  // explain walks it with the same refusal, its work bounded the same way;
  // it holds what a decode holds and a cost for each unit of the work memory.
  kvz::Image image;
  const Cost decoded = measure([&] { EXPECT_EQ(kvz::decode(frame, image).code(), Error::missing_index_code); });
  kvz::Anatomy anatomy;
  const Cost explained = measure([&] { EXPECT_EQ(kvz::explain(frame, anatomy).code(), Error::missing_index_code); });
  expect_work_bounded(explained, frame.size(), rebuilt.size());
  EXPECT_LE(explained.peak_bytes, decoded.peak_bytes + rebuilt.size() + 64 * 1024);
}

}  // namespace
