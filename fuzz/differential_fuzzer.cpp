// SPDX-License-Identifier: MIT
// The fast decoders against the plain reference decoder, byte for byte, on
// every input, valid or not (input layout in tests/reference/differential.h).
#include "differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KVZ_REQUIRE(kvz_fuzz::differential({data, size}).problem.empty());
  return 0;
}
