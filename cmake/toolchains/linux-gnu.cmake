# SPDX-License-Identifier: MIT
# Debian's cross compilers for a Linux target, with the tests run under
# qemu-user. The including file sets CMAKE_SYSTEM_PROCESSOR and
# KVZ_CROSS_TRIPLET. Target libraries come from Debian's multiarch packages
# (/usr/lib/<triplet>) and from the prefix ./build.sh cross builds
# (CMAKE_PREFIX_PATH); pkg-config sees no host library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KVZ_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KVZ_CROSS_TRIPLET}-g++)
# -L: the target's loader and C++ runtime from the cross compiler's sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${KVZ_CROSS_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KVZ_CROSS_TRIPLET}/pkgconfig)
# The prefix's libraries are static: their own dependencies come with them.
set(PKG_CONFIG_ARGN --static)
