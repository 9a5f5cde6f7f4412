// Hostile inputs: tiny files that declare huge sizes are refused before
// anything large is allocated, and no input makes the decoder do more work
// than its input and output sizes warrant.
//
// Memory is measured by a counting operator new (the library allocates only
// through new). Work is measured by counting the basic blocks that the
// library executes: this test links a copy of it built with
// -fsanitize-coverage=trace-pc, whose every block calls the counter below.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "codec/plane_codec.h"
#include "frame/frame_decode.h"
#include "host/legacy_entries.h"

namespace {

std::uint64_t g_blocks = 0;
std::size_t g_live = 0;
std::size_t g_peak = 0;

// Out of line, so that no caller sees malloc and free pair up with new and delete.
[[gnu::noinline]] void* counted_new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) return nullptr;
  *block = size;
  g_live += size;
  if (g_live > g_peak) g_peak = g_live;
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

[[gnu::noinline]] void counted_delete(void* p) {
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

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes header(std::uint8_t color_type, std::uint16_t W, std::uint16_t H, std::uint8_t byte5 = 0,
             std::uint32_t alpha_offset = 0) {
  Bytes h = {'K', 'V', 0, color_type, 0, byte5, static_cast<std::uint8_t>(W), static_cast<std::uint8_t>(W >> 8),
             static_cast<std::uint8_t>(H), static_cast<std::uint8_t>(H >> 8), 0, 0};
  if (color_type >= 3) h = cat({h, le32(alpha_offset)});
  return h;
}

// What one decode cost: the most bytes held at once and the blocks executed.
struct Cost {
  std::size_t peak_bytes;
  std::uint64_t blocks;
};

template <typename Decode>
Cost measure(Decode decode) {
  g_peak = g_live;
  const std::size_t before = g_live;
  const std::uint64_t blocks = g_blocks;
  decode();
  return {g_peak - before, g_blocks - blocks};
}

// A hostile container and the refusal it gets.
struct Refusal {
  const char* name;
  Bytes container;
  kvz::Error error;
};

TEST(HostileInput, HugeDeclaredSizesAreRefusedBeforeAllocating) {
  const Refusal cases[] = {
      {"65535 x 65535 pixels", cat({header(5, 65535, 65535), Bytes(16)}), kvz::Error::frame_too_large},
      {"65535 x 65535, two planes", cat({header(3, 65535, 65535), Bytes(16)}), kvz::Error::frame_too_large},
      {"20000 x 20000, two planes", cat({header(3, 20000, 20000), Bytes(32)}), kvz::Error::implausible_size},
      {"20000 x 20000 from 22 bytes", cat({header(7, 20000, 20000), le32(1), le32(1), le32(1), le32(0), Bytes(6)}),
       kvz::Error::implausible_size},
      {"plane mode 2 with S = 0xFFFFFFFF", cat({header(5, 4, 4, 0x40), le32(0xFFFFFFFF), le32(3), le32(8), Bytes(15)}),
       kvz::Error::implausible_size},
      {"alpha plane with S = 0xFFFFFFFF",
       cat({header(3, 8, 8, 0x20, 16 + 32 + 128), le32(0), le32(32), le32(0), le32(0), Bytes(32), Bytes(128),
            le32(0xFFFFFFFF), le32(2), le32(0), Bytes(6)}),
       kvz::Error::implausible_size},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t out[4096];
    KVZns::DecodeContext context;
    std::int32_t r = -1;
    const Cost cost = measure([&] { r = KVZns::TevraDecodeFrame(c.container, out, &context); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(context.fault.code, c.error) << kvz::error_name(context.fault.code);
    EXPECT_LT(cost.peak_bytes, 4096u);
    EXPECT_LT(cost.blocks, 2000u);
    std::printf("%s: %llu blocks, peak %zu bytes\n", c.name, static_cast<unsigned long long>(cost.blocks),
                cost.peak_bytes);
  }
}

TEST(HostileInput, HugeLegacySizesAreRefusedBeforeAllocating) {
  const auto legacy = [](std::uint8_t selector, std::uint16_t W, std::uint16_t H, const Bytes& stream) {
    Bytes b = {0, 0, 0, 0, 0, selector, static_cast<std::uint8_t>(W), static_cast<std::uint8_t>(W >> 8),
               static_cast<std::uint8_t>(H), static_cast<std::uint8_t>(H >> 8)};
    b.resize(16, 0);
    return cat({b, stream});
  };
  const Refusal cases[] = {
      {"selector 1 with N = 0xFFFFFFFF", legacy(1, 4, 4, cat({le32(0xFFFFFFFF), le32(3), le32(8), Bytes(15)})),
       kvz::Error::implausible_size},
      {"selector 17 with N = 0x7FFFFFFF", legacy(17, 4, 4, cat({le32(0x7FFFFFFF), le32(3), le32(8), Bytes(15)})),
       kvz::Error::implausible_size},
      {"65535 x 65535 pixels", legacy(3, 65535, 65535, Bytes(16)), kvz::Error::limit_exceeded},
      // Within the limit, but more than the first stage could fill from 16 bytes.
      {"16000 x 16000 pixels, selector 3", legacy(3, 16000, 16000, Bytes(16)), kvz::Error::implausible_size},
      {"16000 x 16000 pixels, selector 17", legacy(17, 16000, 16000, cat({le32(22), le32(3), le32(8), Bytes(15)})),
       kvz::Error::implausible_size},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> pixels;
    KVZns::DecodeContext context;
    bool ok = true;
    const Cost cost =
        measure([&] { ok = KVZns::legacy_decode(c.container, KVZns::LegacyForm::header16, pixels, &context); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(context.fault.code, c.error) << kvz::error_name(context.fault.code);
    // At most the zero-filled output of 4 x 4 x 4 + 4096 bytes is held.
    EXPECT_LT(cost.peak_bytes, 8192u);
  }
}

TEST(HostileInput, SecondStageRefusesSizesBeyondAnyBuffer) {
  const Bytes stream = cat({le32(0xFFFFFFFF), le32(1), le32(0), Bytes(5)});
  std::uint8_t out[64];
  KVZns::Fault fault;
  const Cost cost = measure([&] { EXPECT_EQ(KVZns::KV_WCodec_2nd_decode(stream, out, &fault), KVZns::kRefused); });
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
  KVZns::Fault fault;
  Cost cost = measure([&] { EXPECT_EQ(KVZns::KV_WCodec_1st_decode(runs, plane, static_cast<std::int32_t>(words), 4, &fault), static_cast<std::int32_t>(plane.size())); });
  expect_work_bounded(cost, runs.size(), plane.size());
  EXPECT_EQ(cost.peak_bytes, 0u);

  const Bytes copies = heavy_second_stage(kb);
  Bytes rebuilt(16 * (4 * kb - 4));
  cost = measure([&] { EXPECT_EQ(KVZns::KV_WCodec_2nd_decode(copies, rebuilt, &fault), static_cast<std::int32_t>(rebuilt.size())); });
  expect_work_bounded(cost, copies.size(), rebuilt.size());

  // A frame whose plane is rebuilt from those copies, then refused by the first
  // stage: the temporary buffer is all it holds, and it is the size that the
  // stream's bits allow.
  const Bytes frame = cat({header(7, 255, 255, 0x40), copies});
  Bytes out(255 * 255 * 4);
  KVZns::DecodeContext context;
  cost = measure([&] { EXPECT_EQ(KVZns::TevraDecodeFrame(frame, out, &context), 0); });
  expect_work_bounded(cost, frame.size(), rebuilt.size());
  EXPECT_LE(cost.peak_bytes, rebuilt.size() + 1024);
}

}  // namespace
