// SPDX-License-Identifier: MIT
// A hint that memory is soon read (or, with Write, written): a prefetch
// where GNU builtins are at hand, nothing elsewhere or with KVZ_PORTABLE.
#pragma once

#include "common/cpu.h"

namespace kvz::detail {

template <int Write = 0>
inline void prefetch([[maybe_unused]] const void* p) {
#if KVZ_GNU_EXTENSIONS
  __builtin_prefetch(p, Write);
#endif
}

}  // namespace kvz::detail
