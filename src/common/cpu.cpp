// SPDX-License-Identifier: MIT
// The processor query: cpuid for what the processor has, xgetbv for the
// register state that the operating system saves on a context switch, since
// a processor with AVX2 may run an operating system that does not save YMM.
#include "common/cpu.h"

#include <cstdint>

#if KVZ_GNU_EXTENSIONS && defined(__x86_64__)
#define KVZ_X86_64_QUERY 1
#include <cpuid.h>
#endif

namespace kvz::detail {
namespace {

#ifdef KVZ_X86_64_QUERY

constexpr bool has(std::uint32_t reg, int bit) { return (reg >> bit & 1) != 0; }

// The register state that the operating system saves (XCR0).
std::uint64_t saved_state() {
  std::uint32_t low, high;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return std::uint64_t{high} << 32 | low;
}

CpuFeatures query() {
  CpuFeatures f;
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  // Leaf 1: ECX bit 12 FMA, 22 MOVBE, 23 POPCNT, 27 OSXSAVE (xgetbv may be used), 28 AVX, 29 F16C.
  const bool xgetbv = has(ecx, 27);
  const bool avx = has(ecx, 28);
  const bool v3_leaf1 = has(ecx, 12) && has(ecx, 22) && has(ecx, 23) && has(ecx, 29);
  const std::uint64_t state = xgetbv ? saved_state() : 0;
  const bool ymm = (state & 0x6) == 0x6;     // SSE and AVX state
  const bool zmm = (state & 0xE6) == 0xE6;   // and the mask and both halves of ZMM
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  // Leaf 7: EBX bit 3 BMI1, 5 AVX2, 8 BMI2, 16 AVX512F, 30 AVX512BW; ECX bit 1 AVX512VBMI.
  f.bmi2 = has(ebx, 8);
  f.avx2 = avx && ymm && has(ebx, 5);
  f.avx512vbmi = zmm && has(ebx, 16) && has(ebx, 30) && has(ecx, 1);
  const bool bmi1 = has(ebx, 3);
  // Leaf 0x80000001: ECX bit 5 LZCNT.
  const bool lzcnt = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && has(ecx, 5);
  f.x86_64_v3 = f.avx2 && f.bmi2 && bmi1 && lzcnt && v3_leaf1;
  return f;
}

#else

CpuFeatures query() { return {}; }

#endif

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = query();
  return features;
}

}  // namespace kvz::detail
