# SPDX-License-Identifier: MIT
# 64-bit Windows through Debian's mingw-w64 (posix threads, for std::thread),
# with the tests run under wine. The C++ runtime, libgcc and winpthread are
# linked in, so that kvz.exe and kvz.dll need nothing but Windows itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KVZ_CROSS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVZ_CROSS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVZ_CROSS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KVZ_CROSS_TRIPLET}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
set(ENV{PKG_CONFIG_LIBDIR} /usr/${KVZ_CROSS_TRIPLET}/lib/pkgconfig)
set(PKG_CONFIG_ARGN --static)
