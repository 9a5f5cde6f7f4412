/* SPDX-License-Identifier: MIT */
/* KVZ_API marks what the shared library exports: the C API and the public
 * C++ API. The library is built with hidden visibility, so nothing else leaves
 * it. Valid C and C++. */
#ifndef KVZ_EXPORT_H
#define KVZ_EXPORT_H

#if defined(_WIN32)
#if defined(KVZ_BUILDING_SHARED)
#define KVZ_API __declspec(dllexport)
#elif defined(KVZ_STATIC)
#define KVZ_API
#else
#define KVZ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KVZ_API __attribute__((visibility("default")))
#else
#define KVZ_API
#endif

#endif
