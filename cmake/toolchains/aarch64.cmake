# SPDX-License-Identifier: MIT
# 64-bit Arm: the vector code as Advanced SIMD.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KVZ_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
