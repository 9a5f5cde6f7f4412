/* SPDX-License-Identifier: MIT */
/* The C interface of kvz (C99), for C programs and for other languages'
 * bindings.
 *
 * Every call that can fail returns a kvz_error, KVZ_ERR_OK on success, and
 * fills the kvz_refusal that the caller passes (or NULL) with the code, the
 * byte of the input it concerns and a message for a person. No C++ exception
 * leaves the library; memory exhaustion is KVZ_ERR_OUT_OF_MEMORY. A refused
 * call leaves its outputs as they were, except the kvz_refusal and the buffer
 * of kvz_decode_into, which may then hold part of the frame.
 *
 * Memory that the library hands over (decoded pixels, a container) is freed
 * with kvz_free; a kvz_bitmap with kvz_bitmap_free.
 *
 * Pointers: a NULL buffer with its size (the input of any call, the output of
 * kvz_decode_into and of the conversions) holds no bytes, whatever the size;
 * `limits`, `options`, `meaning`, `refusal` and the kvz_header of kvz_probe and
 * kvz_decode may be NULL, as each call says. A NULL where a call places what
 * it hands over (pixels, an image, a container and its size, a bitmap) is
 * refused with KVZ_ERR_NULL_ARGUMENT before any work.
 *
 * An enum argument or field may hold any int, as C allows: one that names
 * none of its enumerators is refused with its code (KVZ_ERR_UNKNOWN_PLANE_MODE,
 * KVZ_ERR_UNKNOWN_LEVEL, KVZ_ERR_UNKNOWN_LEGACY_LAYOUT), and a kvz_pixel_layout
 * of none converts nothing.
 *
 * Every call stands alone, as in the C++ interface: any number may run at once
 * on different threads. */
#ifndef KVZ_KVZ_C_H
#define KVZ_KVZ_C_H

#include <stddef.h>
#include <stdint.h>

#include "kvz/error_list.h"
#include "kvz/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version as KVZ_VERSION of kvz/version.h gives it at build time:
 * 10000 x major + 100 x minor + patch. Before 1.0 a minor release may change
 * the interface, and the shared library's SONAME changes with it. */
KVZ_API uint32_t kvz_version(void);
KVZ_API const char* kvz_version_string(void);
/* The block kernel that coded planes are decoded with on this processor:
 * "x86-64-v3" or "baseline" (see kvz::block_kernel_name). The string is static. */
KVZ_API const char* kvz_block_kernel_name(void);

/* The codes of kvz::Error, with the same values. */
typedef enum kvz_error {
#define KVZ_C_ENUMERATOR(name, NAME, description) KVZ_ERR_##NAME,
  KVZ_ERRORS(KVZ_C_ENUMERATOR)
#undef KVZ_C_ENUMERATOR
      KVZ_ERROR_COUNT /* not a code: one past the last */
} kvz_error;

/* What a code means, in a few words; "unknown error code" for another value.
 * The string is static. */
KVZ_API const char* kvz_strerror(kvz_error code);
/* The code's short, stable name ("bad_magic"). */
KVZ_API const char* kvz_error_name(kvz_error code);

typedef struct kvz_refusal {
  kvz_error code;
  int64_t offset;    /* byte of the input the refusal concerns; -1 when none applies */
  char message[256]; /* NUL-terminated, e.g. "not a KV container (magic 56 4B)" */
} kvz_refusal;

/* What one call may take; NULL in a call means kvz_default_limits(). */
typedef struct kvz_limits {
  uint64_t max_memory_bytes; /* everything the call holds at once */
  uint64_t max_expansion;    /* decoded bytes per byte of input */
  uint64_t expansion_floor;  /* decoded bytes always allowed, whatever the input's size */
} kvz_limits;

KVZ_API kvz_limits kvz_default_limits(void);

/* What probing a container tells. */
typedef struct kvz_header {
  uint32_t width;
  uint32_t height;
  uint32_t colour_type;     /* 0 to 7 */
  uint32_t bytes_per_pixel; /* 2, 3 or 4 */
  uint32_t has_alpha;       /* 1 for colour types 3 to 7 */
  uint32_t header_size;     /* 12, 16 or 24 */
  uint64_t decoded_size;    /* width x height x bytes_per_pixel: what a decode writes */
  /* Every field of the header record (KVZns::DecoderInfo of kvz/decoder_info.h),
   * as its flat sequence of 28 signed 32-bit fields. */
  int32_t record[28];
} kvz_header;

/* Reads the header and checks, without decoding, that the container could
 * decode to its size under the limits. `header` may be NULL. */
KVZ_API kvz_error kvz_probe(const uint8_t* container, size_t size, const kvz_limits* limits, kvz_header* header,
                            kvz_refusal* refusal);

/* Decodes into a new buffer of header->decoded_size bytes, placed in *pixels,
 * which the caller frees with kvz_free. `header` may be NULL; `pixels` may not. */
KVZ_API kvz_error kvz_decode(const uint8_t* container, size_t size, const kvz_limits* limits, kvz_header* header,
                             uint8_t** pixels, kvz_refusal* refusal);

/* Decodes into the first decoded_size bytes of `pixels` and leaves the rest
 * as it was; refuses a buffer shorter than that with KVZ_ERR_OUTPUT_TOO_SMALL
 * (a NULL `pixels` holds no bytes). */
KVZ_API kvz_error kvz_decode_into(const uint8_t* container, size_t size, const kvz_limits* limits, uint8_t* pixels,
                                  size_t pixels_size, kvz_refusal* refusal);

/* What a salvage kept of a frame. */
typedef struct kvz_salvage_report {
  uint32_t rows_salvaged; /* rows kept from the top: every byte decoded before the first refusal */
  uint32_t rows;          /* the frame's height; 0 when the header is refused */
  uint64_t bytes_used;    /* where decoding stopped: the refusal's offset, else the container's size */
} kvz_salvage_report;

/* Salvages a damaged container, as kvz::decode with a kvz::SalvageReport
 * does: each plane decoded as far as its bytes allow; the rows decoded before
 * the first refusal are kept and the rest are zero (transparent black).
 * Returns the first refusal's code, and fills `refusal`: KVZ_ERR_OK only for
 * a frame that decodes whole. When at least one row is kept, *pixels gets a
 * new buffer of header->decoded_size bytes (freed with kvz_free) and `header`
 * is filled; else both stay as they were. `header` and `report` may be NULL;
 * `pixels` may not. */
KVZ_API kvz_error kvz_decode_salvage(const uint8_t* container, size_t size, const kvz_limits* limits,
                                     kvz_header* header, uint8_t** pixels, kvz_salvage_report* report,
                                     kvz_refusal* refusal);

/* The older buffer layout: a 16-byte legacy header (4 bytes a pixel) or a
 * 12-byte one (2 bytes a pixel), then one plane stream. */
typedef enum kvz_legacy_layout { KVZ_LEGACY_HEADER16 = 0, KVZ_LEGACY_HEADER12 = 1 } kvz_legacy_layout;

typedef struct kvz_legacy_image {
  uint32_t width;
  uint32_t height;
  uint32_t bytes_per_pixel; /* 4 for KVZ_LEGACY_HEADER16, 2 for KVZ_LEGACY_HEADER12 */
  uint8_t* pixels;          /* width x height x bytes_per_pixel bytes; kvz_free */
  size_t size;
} kvz_legacy_image;

/* Decodes a legacy buffer into *image; bytes that the stream does not reach are
 * 0. `image` may not be NULL. */
KVZ_API kvz_error kvz_decode_legacy(const uint8_t* buffer, size_t size, kvz_legacy_layout layout,
                                    const kvz_limits* limits, kvz_legacy_image* image, kvz_refusal* refusal);

/* How a plane is stored, and how hard the encoder searches: the values of
 * kvz::PlaneMode and kvz::Level. */
typedef enum kvz_plane_mode {
  KVZ_PLANE_AUTOMATIC = 0,
  KVZ_PLANE_FIRST_STAGE = 1,
  KVZ_PLANE_SECOND_STAGE = 2
} kvz_plane_mode;
typedef enum kvz_level { KVZ_LEVEL_FAST = 0, KVZ_LEVEL_DEFAULT = 1, KVZ_LEVEL_BEST = 2 } kvz_level;

typedef struct kvz_encode_options {
  uint32_t colour_type;        /* 0 to 7 */
  kvz_plane_mode colour_plane; /* the only plane, except for colour types 3 and 4 */
  kvz_plane_mode alpha_plane;  /* colour types 3 and 4 */
  kvz_level level;
  /* Non-zero: the header's animation fields below, in a 24-byte header. */
  int animated;
  uint16_t frame_count;
  uint16_t anim_word18;
  uint16_t anim_word20;
  uint8_t anim_byte22;
} kvz_encode_options;

/* Colour type 5, automatic plane modes, the default level, no animation. */
KVZ_API kvz_encode_options kvz_default_encode_options(void);

/* Encodes width x height pixels laid out as a decode gives them back (see
 * kvz/encode.h) into a new container, placed in *container with its size in
 * *container_size, which the caller frees with kvz_free. `options` may be NULL
 * for the defaults; `container` and `container_size` may not. */
KVZ_API kvz_error kvz_encode(const uint8_t* pixels, size_t size, uint32_t width, uint32_t height,
                             const kvz_encode_options* options, uint8_t** container, size_t* container_size,
                             kvz_refusal* refusal);

KVZ_API void kvz_free(void* memory);

/* The bitmap of KVZns::MyKVZ::aKVZ: width x height pixels of 4 bytes (blue,
 * green, red, alpha), rows top-down with no gap, holding the decoded bytes as
 * they are; for colour types 0 to 4 the decoded bytes fill the first
 * W x H x 2 or x 3 bytes and the rest is 0. A width or height of 0 is refused
 * with KVZ_ERR_ZERO_DIMENSION, as the C++ bitmap refuses it. kvz_bitmap_decode
 * places the new bitmap in *bitmap, which may not be NULL; the calls below
 * give 0 (or NULL) for a NULL bitmap. */
typedef struct kvz_bitmap kvz_bitmap;

KVZ_API kvz_error kvz_bitmap_decode(const uint8_t* container, size_t size, const kvz_limits* limits,
                                    kvz_bitmap** bitmap, kvz_refusal* refusal);
KVZ_API int32_t kvz_bitmap_width(const kvz_bitmap* bitmap);
KVZ_API int32_t kvz_bitmap_height(const kvz_bitmap* bitmap);
KVZ_API const uint8_t* kvz_bitmap_pixels(const kvz_bitmap* bitmap); /* width x height x 4 bytes */
KVZ_API void kvz_bitmap_free(kvz_bitmap* bitmap);

/* The colour meaning of decoded bytes, as kvz/pixels.h gives it: the values of
 * kvz::PixelLayout. */
typedef enum kvz_pixel_layout {
  KVZ_LAYOUT_COLOUR16 = 0,       /* a 16-bit colour (colour type 0) */
  KVZ_LAYOUT_COLOUR16_ALPHA = 1, /* a 16-bit colour, then alpha (colour type 3) */
  KVZ_LAYOUT_ALPHA_COLOUR16 = 2, /* alpha, then a 16-bit colour (colour type 4) */
  KVZ_LAYOUT_BYTES3 = 3,         /* three colour bytes (colour types 1 and 2) */
  KVZ_LAYOUT_BYTES4 = 4          /* three colour bytes, then alpha (colour types 5 to 7) */
} kvz_pixel_layout;

/* The layout of colour types 0 to 7 into *layout; returns 0 for any other
 * value. A NULL `layout` only asks whether the colour type has one. */
KVZ_API int kvz_layout_of_colour_type(uint32_t colour_type, kvz_pixel_layout* layout);
KVZ_API size_t kvz_layout_bytes_per_pixel(kvz_pixel_layout layout); /* 2, 3 or 4; 0 for no layout */
KVZ_API int kvz_layout_has_alpha(kvz_pixel_layout layout);

typedef struct kvz_pixel_meaning {
  int rgb_order; /* colour bytes as red, green, blue instead of blue, green, red */
  int rgb555;    /* 16-bit colours as RGB555 instead of RGB565 */
} kvz_pixel_meaning;

/* Each converts as many whole pixels as both buffers hold and returns that
 * count (0 for a layout that names none); `meaning` may be NULL for the
 * default one. */
/* To 8-bit red, green, blue and, where the layout has alpha, alpha. */
KVZ_API size_t kvz_to_rgb8(const uint8_t* pixels, size_t size, kvz_pixel_layout layout,
                           const kvz_pixel_meaning* meaning, uint8_t* out, size_t out_size);
/* The same, always with alpha: 255 where the layout has none. */
KVZ_API size_t kvz_to_rgba8(const uint8_t* pixels, size_t size, kvz_pixel_layout layout,
                            const kvz_pixel_meaning* meaning, uint8_t* out, size_t out_size);
/* 8-bit red, green, blue, alpha as pixels of `layout`. */
KVZ_API size_t kvz_from_rgba8(const uint8_t* rgba, size_t size, kvz_pixel_layout layout,
                              const kvz_pixel_meaning* meaning, uint8_t* out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
