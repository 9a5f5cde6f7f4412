# SPDX-License-Identifier: MIT
# IBM Z, big-endian: the byte order the format code must not assume.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KVZ_CROSS_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
