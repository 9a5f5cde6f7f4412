// SPDX-License-Identifier: MIT
// Error codes of the kvz library: one value for each kind of refusal, in the
// order and with the meanings of kvz/error_list.h.
#pragma once

#include "kvz/error_list.h"
#include "kvz/export.h"

namespace kvz {

enum class Error : int {
#define KVZ_ENUMERATOR(name, NAME, description) name,
  KVZ_ERRORS(KVZ_ENUMERATOR)
#undef KVZ_ENUMERATOR
};

// A short, stable name for each code ("index_above_dictionary").
KVZ_API const char* error_name(Error code) noexcept;

// What the code means, in a few words ("a reference past the dictionary's last entry").
KVZ_API const char* error_description(Error code) noexcept;

}  // namespace kvz
