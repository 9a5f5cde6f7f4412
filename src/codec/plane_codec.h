// SPDX-License-Identifier: MIT
// The two coding stages of a plane, and what a caller needs to size their buffers.
//
// First stage: a plane of HmW x _2or4 bytes is rebuilt as 4-byte words from a
// dictionary of words, an index stream (one count code per item: 0 = take the
// next literal word, v >= 1 = dictionary entry v), a run stream (one count code
// per dictionary reference: how many more times the entry repeats) and a
// literal stream. The plane's last 0 to 3 bytes follow the codes of the index
// stream.
//
// Second stage: S bytes rebuilt as 16-bit units in blocks of eight. A bit
// stream carries the decisions (distance selections, unit kinds, block codes),
// a byte stream the small operands and a word stream the large ones. A unit is
// a copy of the unit d back, that unit XORed with an entry of difftableKVZ
// (codec/difftable.h), or a literal.
//
// Both stages refuse a stream that breaks the format's limits with false
// and, when `fault` is given, say why and at which byte of their input; the
// format's entries KV_WCodec_1st_decode and KV_WCodec_2nd_decode give their
// byte counts or kRefused instead.
#pragma once

#include <cstdint>
#include <span>

#include "common/fault.h"

namespace kvz::detail {

class Tally;

// The format's result of a stage that refused its stream.
inline constexpr std::int32_t kRefused = -2;

// Both stages' streams begin with a head of three 32-bit fields.
inline constexpr std::int64_t kHeadBytes = 12;

// Decodes a first-stage stream into the HmW x _2or4 bytes of a plane; false
// for a refused stream. A `tally` is told every item (codec/inspect.h).
// `verified`, when given, receives how many of the plane's first bytes hold
// their final values, also after a refusal.
bool decode_first_stage(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t HmW,
                        std::int32_t _2or4, Fault* fault = nullptr, Tally* tally = nullptr,
                        std::int64_t* verified = nullptr);

// decode_first_stage with the format's result: the bytes written (HmW x
// _2or4) or kRefused.
std::int32_t KV_WCodec_1st_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t HmW,
                                  std::int32_t _2or4, Fault* fault = nullptr);

// The same, given the two factors of the pixel count.
std::int32_t _KV_WCodec_1st_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint16_t H,
                                   std::uint16_t W, std::uint32_t _2or4, Fault* fault = nullptr);

// The copies of the second stage's fast block loop, built from one source
// for each instruction set level; every one gives the same bytes and the same
// refusal, since the checked path and the refusals are shared.
enum class BlockKernel : std::uint8_t { baseline, x86_64_v3 };
inline constexpr BlockKernel kBlockKernels[] = {BlockKernel::baseline, BlockKernel::x86_64_v3};
const char* block_kernel_name(BlockKernel kernel);
// Whether `kernel` is built in and this processor runs it.
bool block_kernel_runs(BlockKernel kernel);
// The fastest kernel that runs here, chosen once.
BlockKernel best_block_kernel();

// Decodes a second-stage stream into the S bytes that its first four bytes
// state; false for a refused stream. A kernel that does not run here falls
// back to the baseline.
bool decode_second_stage(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, Fault* fault = nullptr,
                         BlockKernel kernel = best_block_kernel());

// decode_second_stage with the format's result: S or kRefused.
std::int32_t KV_WCodec_2nd_decode(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                  Fault* fault = nullptr, BlockKernel kernel = best_block_kernel());

// Plane mode 2: the second stage rebuilds a first-stage stream that the first
// stage decodes into the HmW x _2or4 bytes of a plane in `dst`, in `work`
// memory of streamed_work_bytes(source, chunk) bytes: the rebuilt stream's
// head, dictionary, index and run streams whole, and a window that its
// literal words pass through, 128 KiB of history and a chunk. Returns false
// for a refused stream, with a refusal of the first stage marked as in the
// rebuilt stream. Every chunk gives the same plane or refusal.
// `verified`, when given, asks for a salvage: after a refusal of either stage
// the first stage goes on as far as the units that the second stage had
// rebuilt allow, and `verified` receives how many of the plane's first bytes
// hold their final values. `work` may then be salvage_work_bytes(source).
bool KV_WCodec_2nd_1st_decode(std::span<const std::uint8_t> source, std::span<std::uint8_t> work,
                              std::span<std::uint8_t> dst, std::int32_t HmW, std::int32_t _2or4, Fault* fault = nullptr,
                              Tally* tally = nullptr, std::int64_t* verified = nullptr,
                              BlockKernel kernel = best_block_kernel());

// The chunk that plane mode 2 decodes at a time: the first stage drains it
// while it is in the second-level cache.
inline constexpr std::int64_t kStreamedChunk = 256 * 1024;

// The work memory of KV_WCodec_2nd_1st_decode with `chunk` bytes (whole
// blocks of 16, at least one) a time: at most the rebuilt stream's size, and
// 16 bytes for a stream refused before its first block is decoded.
std::uint64_t streamed_work_bytes(std::span<const std::uint8_t> source, std::int64_t chunk = kStreamedChunk);

// The work memory of a salvage: as streamed_work_bytes, but never more than
// the bytes that `source`'s bits could rebuild (and a block), whatever S says.
std::uint64_t salvage_work_bytes(std::span<const std::uint8_t> source);

// The most bytes that a first-stage stream of `stream_bytes` bytes can decode
// to: a plane larger than this cannot come from such a stream.
std::uint64_t first_stage_output_bound(std::uint64_t stream_bytes);

// The most bytes that a second-stage stream held in `source` can decode to,
// given the bits it carries (every block after the first takes at least two).
std::uint64_t second_stage_output_bound(std::span<const std::uint8_t> source);

}  // namespace kvz::detail
