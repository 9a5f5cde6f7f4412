// SPDX-License-Identifier: MIT
// Every input that once made a fuzz target fail, run again: the library must
// agree with the reference decoder on it (and, under the sanitizers, touch
// nothing outside its buffers). The files are inputs of the differential
// target (layout in tests/reference/differential.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "differential.h"

namespace {

TEST(Regression, EveryFoundInputAgreesWithTheReference) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KVZ_REGRESSION_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kvz_fuzz::differential(input).problem, "") << entry.path().filename();
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
