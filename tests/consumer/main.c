/* SPDX-License-Identifier: MIT */
/* The installed kvz through its C interface, from C99: the container of
 * main.cpp decoded every way the interface offers, encoded back, converted to
 * colours, and refused where it must be. Exit status 0 when all is right. */
#include <kvz/kvz_c.h>
#include <kvz/version.h>

#include <stdio.h>
#include <string.h>

/* Colour type 5, 4 x 4: the word FF 00 00 FF sixteen times. */
static const uint8_t kContainer[] = {0x4B, 0x56, 0x00, 0x05, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x01, 0x0F};

/* A legacy buffer, 16-byte header: a legacy first-stage stream of two literal
 * words and the end opcode, for 3 x 1 pixels of 4 bytes. */
static const uint8_t kLegacy[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x03, 0x00, 0x01, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x0C, 0xAA, 0xBB,
                                  0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x0C};
/* The same twelve bytes stand at offsets 20 to 31 of kLegacy, so a correct decode hands its
   literals through unchanged. */
static const uint8_t kLegacyPixels[] = {0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

/* Raised by check alone and read once, at the end of main. */
static int failures = 0;

/* A failed check is counted and the run goes on, so later lines still execute. Whatever a failure
   could leave NULL has to be tested before it is read, in the same condition or in an if of its
   own. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Whether `pixels` are the 16 words FF 00 00 FF. */
static int all_blue(const uint8_t* pixels) {
  /* Reads exactly 64 bytes, so the caller must hold a whole 4 x 4 frame. Offsets 0 and 3 of each
     pixel must be FF: byte 7 has remainder 3 and must be FF, byte 5 has remainder 1 and must be
     00. */
  int i;
  for (i = 0; i < 64; ++i) {
    if (pixels[i] != (i % 4 == 0 || i % 4 == 3 ? 0xFF : 0x00)) return 0;
  }
  return 1;
}

/* A salvage of a container cut short keeps the first rows of the intact
 * frame and zeros the rest; one cut inside its header keeps nothing and
 * hands over nothing; an intact one decodes whole. */
static void check_salvage(void) {
  /* Enumerators are constant expressions in C99, which const variables are not, so picture is an
     ordinary array of 8 * 32 * 4 = 1024 bytes. */
  enum { kW = 8, kH = 32, kBytes = kW * kH * 4 };
  uint8_t picture[kBytes];
  uint8_t* container = NULL;
  uint8_t* pixels = NULL;
  size_t container_size = 0, i, kept;
  uint32_t x = 12345;
  kvz_header header;
  kvz_salvage_report report;
  kvz_refusal refusal;
  for (i = 0; i < kBytes; ++i) {
    /* The unsigned product wraps modulo 2^32, so the fixed seed gives the same picture on each run
       and a failure can be repeated. */
    x = x * 1103515245u + 12345u;
    /* Bits 23 to 30 are kept, because the low bits of a generator modulo a power of two repeat
       after short periods. The first step gives x = 3554416254, which shifted is 423 and cut to a
       byte is 167. */
    picture[i] = (uint8_t)(x >> 23);
  }
  check(kvz_encode(picture, kBytes, kW, kH, NULL, &container, &container_size, &refusal) == KVZ_ERR_OK,
        refusal.message);

  /* Here an error code and a buffer come back together: the caller owns pixels although the call
     did not return KVZ_ERR_OK. The cut length is rounded down, and bytes_used may not pass it. */
  check(kvz_decode_salvage(container, container_size * 3 / 4, NULL, &header, &pixels, &report, &refusal) ==
                refusal.code &&
            refusal.code != KVZ_ERR_OK && pixels != NULL && header.height == kH && report.rows == kH &&
            report.rows_salvaged > 0 && report.rows_salvaged < kH && report.bytes_used <= container_size * 3 / 4,
        "a cut container keeps some rows");
  /* The check above does not stop the run, so without this test a failed salvage would send NULL
     into memcmp. */
  if (pixels != NULL) {
    /* A row is 8 * 4 = 32 bytes; with 10 rows kept, the comparison covers bytes 0 to 319 and the
       zeros must start at 320. */
    kept = (size_t)report.rows_salvaged * kW * 4;
    check(memcmp(pixels, picture, kept) == 0, "the kept rows are the intact frame's");
    /* The loop has no body: it stops at the first byte that is not zero, and i reaches kBytes only
       if there is none. */
    for (i = kept; i < kBytes && pixels[i] == 0; ++i) {
    }
    check(i == kBytes, "the rows past them are zero");
    kvz_free(pixels);
    /* Cleared so that the next check, which wants NULL, cannot be misled by the address just
       freed. */
    pixels = NULL;
  }
  printf("salvaged %u of %u rows: %s\n", report.rows_salvaged, report.rows, refusal.message);

  check(kvz_decode_salvage(container, 10, NULL, NULL, &pixels, &report, &refusal) == KVZ_ERR_TRUNCATED_HEADER &&
            pixels == NULL && report.rows_salvaged == 0,
        "a container cut inside its header keeps nothing");
  /* The report is left out here and the header too, so both are optional; the pixels are not, as
     the next check shows. */
  check(kvz_decode_salvage(container, container_size, NULL, NULL, &pixels, NULL, &refusal) == KVZ_ERR_OK &&
            pixels != NULL && memcmp(pixels, picture, kBytes) == 0,
        "an intact container decodes whole");
  kvz_free(pixels);
  check(kvz_decode_salvage(container, container_size, NULL, NULL, NULL, NULL, &refusal) == KVZ_ERR_NULL_ARGUMENT,
        "salvage needs a place for its pixels");
  kvz_free(container);
}

/* What C may pass that the C++ enums could not hold, and NULL where a call
 * places its output: each refused with its code before any work, or, for the
 * calls that return no code, a harmless answer. */
static void check_arguments(void) {
  /* Sixty-four zero bytes are the right size for 4 x 4 pixels of 4 bytes, so a refusal below comes
     from the argument under test and not from the size. */
  static const uint8_t pixels[64];
  /* Three copies of the defaults, each spoiled in one field below, so that each code can be traced
     to its own field. */
  kvz_encode_options level = kvz_default_encode_options();
  kvz_encode_options colour_plane = kvz_default_encode_options();
  kvz_encode_options alpha_plane = kvz_default_encode_options();
  uint8_t* out = NULL;
  size_t out_size = 0;
  kvz_legacy_image legacy;
  /* Set beforehand so that the later question about colour type 8 can show that a failed lookup
     leaves it as it was. */
  kvz_pixel_layout layout = KVZ_LAYOUT_BYTES4;
  uint8_t rgba[8];
  kvz_refusal refusal;
  int i;
  level.level = (kvz_level)255;
  colour_plane.colour_plane = (kvz_plane_mode)-1;
  alpha_plane.alpha_plane = (kvz_plane_mode)1000;
  {
    /* The calls run while the table is being initialised, in an order that C leaves open, so no
       row may depend on another. They can share out and out_size only because each of them must be
       refused. The refusal is NULL throughout: the code alone has to tell the reason. */
    const struct {
      kvz_error code, expected;
      const char* what;
    } cases[] = {
        {kvz_encode(pixels, 64, 4, 4, &level, &out, &out_size, NULL), KVZ_ERR_UNKNOWN_LEVEL, "level 255"},
        {kvz_encode(pixels, 64, 4, 4, &colour_plane, &out, &out_size, NULL), KVZ_ERR_UNKNOWN_PLANE_MODE,
         "colour plane mode -1"},
        {kvz_encode(pixels, 64, 4, 4, &alpha_plane, &out, &out_size, NULL), KVZ_ERR_UNKNOWN_PLANE_MODE,
         "alpha plane mode 1000"},
        {kvz_decode_legacy(kLegacy, sizeof kLegacy, (kvz_legacy_layout)5, NULL, &legacy, NULL),
         KVZ_ERR_UNKNOWN_LEGACY_LAYOUT, "legacy layout 5"},
        {kvz_decode_legacy(kLegacy, sizeof kLegacy, (kvz_legacy_layout)-1, NULL, &legacy, NULL),
         KVZ_ERR_UNKNOWN_LEGACY_LAYOUT, "legacy layout -1"},
        {kvz_decode(kContainer, sizeof kContainer, NULL, NULL, NULL, NULL), KVZ_ERR_NULL_ARGUMENT,
         "decode, pixels NULL"},
        {kvz_decode_legacy(kLegacy, sizeof kLegacy, KVZ_LEGACY_HEADER16, NULL, NULL, NULL), KVZ_ERR_NULL_ARGUMENT,
         "legacy decode, image NULL"},
        {kvz_encode(pixels, 64, 4, 4, NULL, NULL, &out_size, NULL), KVZ_ERR_NULL_ARGUMENT, "encode, container NULL"},
        {kvz_encode(pixels, 64, 4, 4, NULL, &out, NULL, NULL), KVZ_ERR_NULL_ARGUMENT, "encode, its size NULL"},
        {kvz_bitmap_decode(kContainer, sizeof kContainer, NULL, NULL, NULL), KVZ_ERR_NULL_ARGUMENT,
         "bitmap decode, bitmap NULL"},
    };
    for (i = 0; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
      check(cases[i].code == cases[i].expected, cases[i].what);
    }
  }
  /* This must come before any encode that could succeed. It holds whether the refused calls left
     the two variables alone or cleared them. */
  check(out == NULL && out_size == 0, "a refused encode hands nothing over");

  /* An offset of -1 goes with a refusal that concerns an argument; one that concerns the
     container's bytes gives a position counted from 0, as the wrong magic in main does. */
  check(kvz_encode(pixels, 64, 4, 4, &level, &out, &out_size, &refusal) == KVZ_ERR_UNKNOWN_LEVEL &&
            strcmp(refusal.message, "level 255 is not fast, default or best") == 0 && refusal.offset == -1,
        refusal.message);
  check(kvz_decode(kContainer, sizeof kContainer, NULL, NULL, NULL, &refusal) == KVZ_ERR_NULL_ARGUMENT &&
            strcmp(refusal.message, "pixels is NULL: there is no place for the output") == 0,
        refusal.message);
  /* A size past any buffer, told as it is. */
  check(kvz_encode(pixels, SIZE_MAX, 4, 4, NULL, &out, &out_size, &refusal) == KVZ_ERR_PIXEL_COUNT_MISMATCH &&
            strcmp(refusal.message, "the pixels hold 18446744073709551615 bytes, the frame has 64") == 0,
        refusal.message);

  /* Unknown codes still yield strings, so a caller can print them without testing for NULL. */
  check(strcmp(kvz_error_name((kvz_error)255), "unknown") == 0 &&
            strcmp(kvz_strerror((kvz_error)-1), "unknown error code") == 0,
        "names of codes that are none");
  check(strcmp(kvz_error_name(KVZ_ERR_NULL_ARGUMENT), "null_argument") == 0, "the name of a NULL argument's code");
  /* The converters return the number of pixels converted, so 0 says that nothing was done. */
  check(kvz_layout_bytes_per_pixel((kvz_pixel_layout)255) == 0 && !kvz_layout_has_alpha((kvz_pixel_layout)-1) &&
            kvz_to_rgba8(pixels, 8, (kvz_pixel_layout)5, NULL, rgba, sizeof rgba) == 0 &&
            kvz_from_rgba8(rgba, 8, (kvz_pixel_layout)255, NULL, rgba, sizeof rgba) == 0,
        "a pixel layout that names none converts nothing");
  check(kvz_layout_of_colour_type(3, NULL) == 1 && kvz_layout_of_colour_type(8, NULL) == 0 &&
            kvz_layout_of_colour_type(8, &layout) == 0 && layout == KVZ_LAYOUT_BYTES4,
        "a colour type's layout asked with NULL, and one with none");
  check(kvz_bitmap_width(NULL) == 0 && kvz_bitmap_height(NULL) == 0 && kvz_bitmap_pixels(NULL) == NULL,
        "a NULL bitmap");
}

int main(void) {
  kvz_header header;
  kvz_refusal refusal;
  uint8_t* pixels = NULL;
  /* Four bytes more than the 64 of the frame, kept as a guard against writing too far. */
  uint8_t into[68];
  uint8_t swapped[sizeof kContainer];
  uint8_t rgba[8];
  uint8_t* container = NULL;
  size_t container_size = 0;
  kvz_bitmap* bitmap = NULL;
  kvz_limits tight = kvz_default_limits();
  kvz_pixel_layout layout;
  kvz_legacy_image legacy;

  printf("kvz %s (C API)\n", kvz_version_string());
  /* One side is compiled into the library and the other into this program, so headers and a
     library from different installs are caught here. */
  check(kvz_version() == KVZ_VERSION, "the library's version is the headers' version");
  check(strcmp(kvz_block_kernel_name(), "baseline") == 0 || strcmp(kvz_block_kernel_name(), "x86-64-v3") == 0,
        "the block kernel has a known name");

  check(kvz_probe(kContainer, sizeof kContainer, NULL, &header, &refusal) == KVZ_ERR_OK, "probe");
  /* The decoded size is 4 * 4 * 4 = 64 bytes, and the 16-byte header leaves 22 of the container's
     38 bytes for the coded frame. */
  check(header.width == 4 && header.height == 4 && header.colour_type == 5 && header.bytes_per_pixel == 4 &&
            header.has_alpha == 1 && header.header_size == 16 && header.decoded_size == 64,
        "probed fields");
  check(header.record[0] == 4 && header.record[4] == 5, "the record's flat fields: Width first, ColorType fifth");

  /* This buffer stays in use for the colour conversion and the encode below, so it is freed only
     after both. */
  check(kvz_decode(kContainer, sizeof kContainer, NULL, &header, &pixels, &refusal) == KVZ_ERR_OK, refusal.message);
  check(pixels != NULL && all_blue(pixels), "decoded bytes");

  /* AA occurs nowhere in the expected frame, so a byte that was not written fails all_blue, and a
     guard byte that was written shows as changed. */
  memset(into, 0xAA, sizeof into);
  check(kvz_decode_into(kContainer, sizeof kContainer, NULL, into, sizeof into, NULL) == KVZ_ERR_OK, "decode_into");
  check(all_blue(into) && into[64] == 0xAA && into[67] == 0xAA, "decode_into writes n bytes and no more");
  check(kvz_decode_into(kContainer, sizeof kContainer, NULL, into, 63, &refusal) == KVZ_ERR_OUTPUT_TOO_SMALL,
        "decode_into refuses a buffer one byte short");

  check(kvz_bitmap_decode(kContainer, sizeof kContainer, NULL, &bitmap, &refusal) == KVZ_ERR_OK, "bitmap");
  check(kvz_bitmap_width(bitmap) == 4 && kvz_bitmap_height(bitmap) == 4 && all_blue(kvz_bitmap_pixels(bitmap)),
        "bitmap pixels");
  /* A bitmap has its own release function, and its pixels are not freed separately. */
  kvz_bitmap_free(bitmap);

  check(kvz_layout_of_colour_type(header.colour_type, &layout) && layout == KVZ_LAYOUT_BYTES4, "layout of type 5");
  /* Eight bytes are two pixels of 4 bytes; the result counts pixels, not bytes. */
  check(kvz_to_rgba8(pixels, 8, layout, NULL, rgba, sizeof rgba) == 2, "two pixels converted");
  check(rgba[0] == 0x00 && rgba[1] == 0x00 && rgba[2] == 0xFF && rgba[3] == 0xFF, "blue, green, red, alpha as RGBA");

  check(kvz_encode(pixels, 64, 4, 4, NULL, &container, &container_size, &refusal) == KVZ_ERR_OK, refusal.message);
  kvz_free(pixels);
  pixels = NULL;
  check(kvz_decode(container, container_size, NULL, NULL, &pixels, &refusal) == KVZ_ERR_OK && all_blue(pixels),
        "an encoded container decodes back");
  kvz_free(pixels);
  kvz_free(container);
  /* 4 x 5 pixels of 4 bytes need 80 bytes. */
  check(kvz_encode(into, 64, 4, 5, NULL, &container, &container_size, &refusal) == KVZ_ERR_PIXEL_COUNT_MISMATCH,
        "encode refuses 64 bytes as 4 x 5 pixels");

  check(kvz_decode_legacy(kLegacy, sizeof kLegacy, KVZ_LEGACY_HEADER16, NULL, &legacy, &refusal) == KVZ_ERR_OK &&
            legacy.width == 3 && legacy.height == 1 && legacy.bytes_per_pixel == 4 && legacy.size == 12 &&
            memcmp(legacy.pixels, kLegacyPixels, 12) == 0,
        "a legacy buffer");
  /* The struct is the caller's own; only the pixels it points to have to be released. */
  kvz_free(legacy.pixels);
  /* Twenty bytes hold the 16-byte header and four bytes of the stream, so the input ends just
     before the first literal. */
  check(
      kvz_decode_legacy(kLegacy, 20, KVZ_LEGACY_HEADER16, NULL, &legacy, &refusal) != KVZ_ERR_OK && refusal.offset >= 0,
      "a legacy buffer cut short");

  memcpy(swapped, kContainer, sizeof swapped);
  swapped[0] = 0x56, swapped[1] = 0x4B;
  check(kvz_decode(swapped, sizeof swapped, NULL, &header, &pixels, &refusal) == KVZ_ERR_BAD_MAGIC &&
            refusal.code == KVZ_ERR_BAD_MAGIC && refusal.offset == 0,
        "a wrong magic is refused at byte 0");
  check(strcmp(refusal.message, "not a KV container (magic 56 4B)") == 0, refusal.message);
  printf("refused as expected: %s (%s: %s)\n", refusal.message, kvz_error_name(refusal.code),
         kvz_strerror(refusal.code));
  check(kvz_bitmap_decode(swapped, sizeof swapped, NULL, &bitmap, &refusal) == KVZ_ERR_BAD_MAGIC,
        "the bitmap refuses a wrong magic too");

  /* The magic is restored first, or it would be refused before the width is looked at. Byte 6 is
     the low byte of the width and byte 7 is already 0, so the width becomes 0. */
  swapped[0] = 0x4B, swapped[1] = 0x56, swapped[6] = 0;
  check(kvz_bitmap_decode(swapped, sizeof swapped, NULL, &bitmap, &refusal) == KVZ_ERR_ZERO_DIMENSION,
        "a bitmap of width 0");

  /* One byte below the frame's 64; the probe must already refuse it, before anything is decoded. */
  tight.max_memory_bytes = 63;
  check(kvz_probe(kContainer, sizeof kContainer, &tight, &header, &refusal) == KVZ_ERR_LIMIT_EXCEEDED,
        "a 64-byte frame over a 63-byte memory limit");
  /* Back to the defaults, or the memory limit of 63 would still apply to the calls below. */
  tight = kvz_default_limits();
  tight.max_expansion = 1;
  tight.expansion_floor = 63;
  /* A ratio of 1 allows 38 bytes from 38 and the floor allows 63; the frame's 64 pass both. */
  check(kvz_decode(kContainer, sizeof kContainer, &tight, &header, &pixels, &refusal) == KVZ_ERR_EXPANSION_EXCEEDED,
        "64 bytes from 38 over a floor of 63 and a ratio of 1");
  /* The ratio is still exceeded, but output up to and including the floor is accepted. */
  tight.expansion_floor = 64;
  check(kvz_decode_into(kContainer, sizeof kContainer, &tight, into, sizeof into, &refusal) == KVZ_ERR_OK,
        "64 bytes within a floor of 64");
  /* NULL with a size of 0 counts as empty input, not as a NULL argument. */
  check(kvz_decode(NULL, 0, NULL, &header, &pixels, &refusal) == KVZ_ERR_EMPTY_INPUT, "no input");

  check_arguments();
  check_salvage();

  /* The count itself is not returned, since many systems keep only eight bits of an exit status
     and 256 failures would read as 0. */
  if (failures > 0) return 1;
  printf("ok\n");
  return 0;
}
