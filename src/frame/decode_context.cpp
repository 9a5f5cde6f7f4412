// SPDX-License-Identifier: MIT
#include "frame/decode_context.h"

#include <algorithm>
#include <cstddef>
#include <new>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace kvz::detail {

void Scratch::Free::operator()(std::uint8_t* p) const { ::operator delete (p, std::align_val_t{alignment}); }

void Scratch::release() {
  bytes_.reset();
  size_ = 0;
}

void Scratch::keep_for(std::size_t bytes, std::size_t most) {
  // A block more than twice the size asked goes too, so that a call holds
  // little more than the frame in hand needs.
  if (bytes == 0 || bytes > size_ || bytes < size_ / 2 || size_ > most) release();
}

std::uint8_t* Scratch::take(std::size_t bytes, std::size_t most) {
  keep_for(bytes, most);  // the old block goes before a new one is asked for
  if (!bytes_) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const bool huge = bytes >= 2 * kHugePage;
    // Aligned to a huge page but not rounded up to one: the part of a huge
    // page past the end would be resident for nothing.
    const std::size_t size = std::max<std::size_t>(bytes, 1);
    const std::size_t alignment = huge ? kHugePage : alignof(std::max_align_t);
    void* block = ::operator new (size, std::align_val_t{alignment}, std::nothrow);
#ifdef MADV_HUGEPAGE
    if (block && huge) madvise(block, size, MADV_HUGEPAGE);  // a hint: refused, the block still serves
#endif
    bytes_ = {static_cast<std::uint8_t*>(block), Free{alignment}};
    if (bytes_) size_ = bytes;
  }
  return bytes_.get();
}

}  // namespace kvz::detail
