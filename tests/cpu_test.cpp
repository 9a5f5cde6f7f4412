// SPDX-License-Identifier: MIT
// The processor query agrees with the compiler's own (which checks the
// operating system's saved state as well) where it runs on x86-64, and finds
// nothing elsewhere or in the portable build (preset "portable").
#include <gtest/gtest.h>

#include "common/cpu.h"

namespace {

using kvz::detail::cpu_features;
using kvz::detail::CpuFeatures;

TEST(CpuFeatures, AgreeWithTheCompilersQueryOrAreAllFalse) {
  const CpuFeatures& f = cpu_features();
#if KVZ_GNU_EXTENSIONS && defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_EQ(f.bmi2, __builtin_cpu_supports("bmi2") != 0);
  EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(f.avx512vbmi, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                              __builtin_cpu_supports("avx512vbmi"));
  // Not every compiler's query names LZCNT, MOVBE and F16C: the others must be there.
  if (f.x86_64_v3) {
    for (const bool has : {f.avx2, f.bmi2, __builtin_cpu_supports("bmi") != 0, __builtin_cpu_supports("fma") != 0,
                           __builtin_cpu_supports("popcnt") != 0}) {
      EXPECT_TRUE(has);
    }
  }
#else
  EXPECT_FALSE(f.bmi2);
  EXPECT_FALSE(f.avx2);
  EXPECT_FALSE(f.avx512vbmi);
  EXPECT_FALSE(f.x86_64_v3);
#endif
}

TEST(CpuFeatures, AreFoundOnce) {
  const CpuFeatures& first = cpu_features();
  EXPECT_EQ(&first, &cpu_features());
}

#ifdef KVZ_PORTABLE
TEST(CpuFeatures, PortableBuildUsesNoGnuExtensions) { EXPECT_EQ(KVZ_GNU_EXTENSIONS, 0); }
#endif

}  // namespace
