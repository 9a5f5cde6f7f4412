// SPDX-License-Identifier: MIT
// The one place for what the compiler and the processor offer, so that no
// other file tests a compiler or an architecture itself.
//
// At compile time: whether GNU builtins and vector extensions may be used
// (g++ and clang, unless KVZ_PORTABLE asks for standard C++ alone), the
// inlining attributes, and a spin-loop hint. At run time: the processor
// features that decode kernels are chosen by.
#pragma once

// GNU builtins (__builtin_bswap64, __builtin_prefetch) and vector extensions.
#if defined(__GNUC__) && !defined(KVZ_PORTABLE)
#define KVZ_GNU_EXTENSIONS 1
#else
#define KVZ_GNU_EXTENSIONS 0
#endif

// Whether kernels for the x86-64-v3 level (AVX2, BMI1, BMI2, FMA, F16C,
// LZCNT, MOVBE) are built beside the baseline ones, and the attribute that
// builds a function for that level.
#if KVZ_GNU_EXTENSIONS && defined(__x86_64__)
#define KVZ_X86_64_V3_KERNELS 1
#define KVZ_TARGET_X86_64_V3 [[gnu::target("avx2,bmi,bmi2,fma,f16c,lzcnt,movbe,popcnt")]]
#else
#define KVZ_X86_64_V3_KERNELS 0
#endif

// Whether WebAssembly's 128-bit vector instructions may be used (Emscripten
// with -msimd128): they reverse bytes in one shuffle, where the scalar
// instructions take a shift and a mask for each byte.
#if KVZ_GNU_EXTENSIONS && defined(__wasm_simd128__)
#define KVZ_WASM_SIMD128 1
#else
#define KVZ_WASM_SIMD128 0
#endif

// For helpers that a hot loop reaches, which must be inlined whatever the
// compiler's estimate of their size; and for what must stay a call.
#if KVZ_GNU_EXTENSIONS
#define KVZ_ALWAYS_INLINE [[gnu::always_inline]] inline
#define KVZ_NOINLINE [[gnu::noinline]]
#elif defined(_MSC_VER)
#define KVZ_ALWAYS_INLINE __forceinline
#define KVZ_NOINLINE __declspec(noinline)
#else
#define KVZ_ALWAYS_INLINE inline
#define KVZ_NOINLINE
#endif

namespace kvz::detail {

// Tells the processor that this thread waits in a spin loop, where it can
// (x86: pause), so that the other thread of its core runs on.
inline void spin_pause() {
#if KVZ_GNU_EXTENSIONS && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#endif
}

// Processor features that decode kernels may use, each only where the
// operating system also saves the registers it needs.
struct CpuFeatures {
  bool bmi2 = false;        // BMI2 (pdep, pext, shifts without flags)
  bool avx2 = false;        // AVX2, the YMM state saved
  bool avx512vbmi = false;  // AVX-512 F, BW and VBMI, the ZMM and mask state saved
  bool x86_64_v3 = false;   // all that KVZ_TARGET_X86_64_V3 builds for, the YMM state saved
};

// The features of the processor this runs on, found on first use. All false
// off x86-64, with a compiler other than g++ or clang, or with KVZ_PORTABLE.
const CpuFeatures& cpu_features();

}  // namespace kvz::detail
