# SPDX-License-Identifier: MIT
# The version header, and what `cmake --install` puts in place: the public
# headers, the library, a CMake package (find_package(kvz) -> kvz::kvz), a
# pkg-config file, and the licence and changelog. A static and a shared build
# install into one prefix side by side (two configure runs, with
# BUILD_SHARED_LIBS OFF and ON); each installs its own targets file, and
# kvzConfig.cmake chooses between them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/include/kvz/version.h @ONLY)
target_include_directories(kvz PUBLIC $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
# The public headers use std::span: consumers need C++20 too.
target_compile_features(kvz PUBLIC cxx_std_20)

install(TARGETS kvz EXPORT kvz-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kvz ${PROJECT_BINARY_DIR}/include/kvz
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(kvz_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvz)
if(BUILD_SHARED_LIBS)
  set(kvz_targets_file kvz-shared-targets.cmake)
else()
  set(kvz_targets_file kvz-static-targets.cmake)
endif()
install(EXPORT kvz-targets FILE ${kvz_targets_file} NAMESPACE kvz:: DESTINATION ${kvz_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvzConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvzConfig.cmake INSTALL_DESTINATION ${kvz_cmake_dir})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvzConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvzConfig.cmake ${PROJECT_BINARY_DIR}/kvzConfigVersion.cmake
  DESTINATION ${kvz_cmake_dir})

# The .pc file finds its prefix from where it lies, so `cmake --install --prefix` may move it.
file(RELATIVE_PATH KVZ_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KVZ_PC_PREFIX_FROM_PCDIR "${KVZ_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvz.pc.in ${PROJECT_BINARY_DIR}/kvz.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvz.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Named for kvz even below another project, whose own CMAKE_INSTALL_DOCDIR it would share.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvz)
