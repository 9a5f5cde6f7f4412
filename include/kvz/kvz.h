// SPDX-License-Identifier: MIT
// Everything public of the kvz library.
#pragma once

#include "kvz/anatomy.h"
#include "kvz/bitmap.h"
#include "kvz/decode.h"
#include "kvz/decoder.h"
#include "kvz/decoder_info.h"
#include "kvz/encode.h"
#include "kvz/error.h"
#include "kvz/my_kvz.h"
#include "kvz/pixels.h"
#include "kvz/status.h"
#include "kvz/version.h"
