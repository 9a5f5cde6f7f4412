// SPDX-License-Identifier: MIT
// What a caller passes down a decode, through the frame driver and the plane
// dispatcher alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/plane_codec.h"
#include "common/fault.h"
#include "kvz/status.h"

namespace kvz::detail {

// Work memory kept from one decode to the next: plane mode 2's rebuilt
// stream (its non-literal part and a window), which a batch of frames would
// otherwise have mapped afresh, and first touched, at every frame. It keeps
// its block for any frame that needs from half of it to all of it, where the
// call's memory limit leaves room for the rest.
// Blocks of megabytes ask the kernel for huge pages, which fewer first
// touches fault in. The blocks come from operator new, as all the library's
// memory does, so that a count of what a call holds sees them.
class Scratch {
 public:
  // `bytes` of work memory, in a block of at most `most` bytes (at least
  // `bytes`), or null when they cannot be had.
  std::uint8_t* take(std::size_t bytes, std::size_t most);
  // Gives the block back unless take(bytes, most) would reuse it, so that a
  // block the next frame will not reuse goes before anything else is allocated.
  void keep_for(std::size_t bytes, std::size_t most);
  // Gives the block back, for a frame that takes none.
  void release();
  // The bytes last taken, which it holds; 0 before any.
  std::size_t size() const { return size_; }

 private:
  struct Free {
    std::size_t alignment;
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> bytes_{nullptr, Free{alignof(std::max_align_t)}};
  std::size_t size_ = 0;
};

class SideThread;
class Tally;

// Its limits, what it holds for the call beside the frame's output and the
// decoder's own buffers (the rest of a bitmap, a copy of the input), a place
// for the reason when the frame is refused, work memory to reuse, if any, a
// second thread for a frame of two planes, if any, how far a kept block of
// work memory may exceed what a plane needs under the limit, a tally to tell
// each plane's items (codec/inspect.h), if any, and the second stage's block
// kernel.
struct DecodeContext {
  kvz::Limits limits;
  std::uint64_t held = 0;
  Fault fault;
  Scratch* scratch = nullptr;
  SideThread* side = nullptr;
  std::uint64_t spare = 0;
  Tally* tally = nullptr;
  BlockKernel kernel = best_block_kernel();
};

// Where a refusal goes: nowhere when the caller passed no context.
inline Fault* fault_of(DecodeContext* context) { return context != nullptr ? &context->fault : nullptr; }

}  // namespace kvz::detail
