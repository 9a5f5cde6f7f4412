// SPDX-License-Identifier: MIT
// The C interface: each call the C++ call of the same name, its Status turned
// into a code and a kvz_refusal, and no exception let out.
#include "kvz/kvz_c.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/fault.h"
#include "kvz/decode.h"
#include "kvz/encode.h"
#include "kvz/my_kvz.h"
#include "kvz/pixels.h"
#include "kvz/version.h"

// Offers the C++ library to C callers. Each call that can fail runs as a lambda inside guarded,
// which turns its Status or exception into a kvz_error and fills the optional kvz_refusal. Small
// helpers translate the arguments first: bytes, limits_of and meaning_of accept NULL, and int_of
// reads enum values that may be out of range. Pixels and containers handed to the caller come from
// malloc and go back through kvz_free, while a kvz_bitmap, which wraps a C++ Bitmap, goes back
// through kvz_bitmap_free.
struct kvz_bitmap {
  KVZns::Bitmap bitmap;
};

namespace {

using kvz::Error;
using kvz::Status;

// KVZ_ERRORS applies this to each error in its list, so the build stops if a C code and its C++
// counterpart get different numbers. report and kvz_strerror cast between the two enums and depend
// on this.
#define KVZ_SAME_CODE(name, NAME, description) static_assert(static_cast<int>(Error::name) == KVZ_ERR_##NAME);
KVZ_ERRORS(KVZ_SAME_CODE)
#undef KVZ_SAME_CODE

static_assert(static_cast<int>(kvz::PlaneMode::automatic) == KVZ_PLANE_AUTOMATIC &&
              static_cast<int>(kvz::PlaneMode::first_stage) == KVZ_PLANE_FIRST_STAGE &&
              static_cast<int>(kvz::PlaneMode::second_stage) == KVZ_PLANE_SECOND_STAGE);
// kvz_encode checks a level against the C constants and then casts the number to kvz::Level, so
// the two must agree.
static_assert(static_cast<int>(kvz::Level::fast) == KVZ_LEVEL_FAST &&
              static_cast<int>(kvz::Level::default_) == KVZ_LEVEL_DEFAULT &&
              static_cast<int>(kvz::Level::best) == KVZ_LEVEL_BEST);
// known casts a C layout to the C++ one, and kvz_layout_of_colour_type casts the other way.
static_assert(static_cast<int>(kvz::PixelLayout::colour16) == KVZ_LAYOUT_COLOUR16 &&
              static_cast<int>(kvz::PixelLayout::colour16_alpha) == KVZ_LAYOUT_COLOUR16_ALPHA &&
              static_cast<int>(kvz::PixelLayout::alpha_colour16) == KVZ_LAYOUT_ALPHA_COLOUR16 &&
              static_cast<int>(kvz::PixelLayout::bytes3) == KVZ_LAYOUT_BYTES3 &&
              static_cast<int>(kvz::PixelLayout::bytes4) == KVZ_LAYOUT_BYTES4);
// fill copies the record as raw bytes and takes the length from the C side; equal sizes keep that
// copy inside both objects and complete.
static_assert(sizeof(kvz_header::record) == sizeof(KVZns::DecoderInfo));

// Each result passes through here, success included, so a refusal struct that is reused does not
// keep an old message. An offset of -1 goes with errors that have no position in the input.
kvz_error report(Error code, const char* message, std::int64_t offset, kvz_refusal* refusal) {
  if (refusal != nullptr) {
    refusal->code = static_cast<kvz_error>(code);
    refusal->offset = offset;
    // A message too long for the field is cut and still ends in a null byte. Passing it through %s
    // keeps a percent sign in the text from being read as a format.
    std::snprintf(refusal->message, sizeof refusal->message, "%s", message);
  }
  return static_cast<kvz_error>(code);
}

kvz_error report(const Status& status, kvz_refusal* refusal) {
  return report(status.code(), status.message().c_str(), status.offset(), refusal);
}

// The int that a caller's enum argument or field holds. A C enum holds any
// int, but a C++ one need not hold a value outside its enumerators' range (a
// load of one is undefined), so each is read as its bytes and checked as an
// int before it is converted.
template <typename Enum>
int int_of(const Enum& value) {
  // The copy below takes its length from the int, so an enum of another size would be read too far
  // or only in part.
  static_assert(sizeof(Enum) == sizeof(int));
  int read;
  std::memcpy(&read, &value, sizeof read);
  return read;
}

// A refusal of an argument's value, in the C++ calls' words.
Status refused(Error code, int value) {
  // The rejected number travels in the fault, so that describe can put it into the message.
  const kvz::detail::Fault fault{code, kvz::detail::Region::container, -1, false, value};
  return Status(code, kvz::detail::describe(fault), -1);
}

// A refusal of an output pointer that is NULL, before any work.
Status refused_null(const char* argument) {
  return Status(Error::null_argument, std::string(argument) + " is NULL: there is no place for the output", -1);
}

// Runs `call`, which returns a Status, and turns what no Status says (memory
// exhausted, an exception of the standard library) into a code.
template <typename Call>
kvz_error guarded(kvz_refusal* refusal, Call&& call) noexcept {
  try {
    // The report is made inside the try, so an exception while the message is fetched is caught as
    // well. The handlers for bad_alloc and invalid_argument must stay ahead of the one for
    // std::exception, their base, or they would never be reached.
    return report(std::forward<Call>(call)(), refusal);
  } catch (const std::bad_alloc&) {
    return report(Error::out_of_memory, "out of memory", -1, refusal);
  } catch (const KVZns::DecodeError& e) {
    return report(e.code(), e.what(), e.offset(), refusal);
  } catch (const std::invalid_argument& e) {
    // The only invalid argument the bitmap path meets: a width or height of 0.
    return report(Error::zero_dimension, e.what(), -1, refusal);
  } catch (const std::exception& e) {
    // What else the standard library may throw here: a size it cannot allocate.
    return report(Error::out_of_memory, e.what(), -1, refusal);
  }
}

// NULL means the library's defaults. A struct is taken as it stands: a field of 0 is passed on as
// 0 and not replaced by its default.
kvz::Limits limits_of(const kvz_limits* limits) {
  if (limits == nullptr) return {};
  return kvz::Limits{limits->max_memory_bytes, limits->max_expansion, limits->expansion_floor};
}

// A NULL pointer gives an empty span whatever size says, so the C++ calls never get a null pointer
// with a length.
std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return data == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(data, size);
}

// Needs a non-null out; the callers test for that, since the header output is optional.
void fill(kvz_header* out, const kvz::Header& header) {
  out->width = header.width();
  out->height = header.height();
  out->colour_type = header.colour_type();
  out->bytes_per_pixel = header.bytes_per_pixel();
  out->has_alpha = header.info.Image.HasAlpha != 0;
  out->header_size = static_cast<std::uint32_t>(header.info.HeaderSize);
  out->decoded_size = header.decoded_size();
  std::memcpy(out->record, &header.info, sizeof out->record);
}

// A copy in memory that kvz_free releases.
std::uint8_t* handed_over(std::span<const std::uint8_t> bytes) {
  // malloc may return NULL for a size of 0, so an empty result asks for one byte. NULL then means
  // that memory ran out, and the caller always gets a pointer to release.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (copy == nullptr) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// The layout that the caller's enum value names, if any; others convert nothing.
std::optional<kvz::PixelLayout> known(const kvz_pixel_layout& layout) {
  const int value = int_of(layout);
  // The range test stands for a test of each name, so the layouts need consecutive numbers with
  // KVZ_LAYOUT_BYTES4 as the last.
  if (value < KVZ_LAYOUT_COLOUR16 || value > KVZ_LAYOUT_BYTES4) return std::nullopt;
  return static_cast<kvz::PixelLayout>(value);
}

kvz::PixelMeaning meaning_of(const kvz_pixel_meaning* meaning) {
  // NULL selects the default meaning; in a given struct any non-zero field counts as true.
  if (meaning == nullptr) return {};
  return kvz::PixelMeaning{meaning->rgb_order != 0, meaning->rgb555 != 0};
}

}  // namespace

extern "C" {

std::uint32_t kvz_version(void) { return KVZ_VERSION; }
const char* kvz_version_string(void) { return KVZ_VERSION_STRING; }
const char* kvz_block_kernel_name(void) { return kvz::block_kernel_name(); }

// Read through int_of because a C caller may pass a number that is not one of the codes.
const char* kvz_strerror(kvz_error code) { return kvz::error_description(static_cast<Error>(int_of(code))); }
const char* kvz_error_name(kvz_error code) { return kvz::error_name(static_cast<Error>(int_of(code))); }

kvz_limits kvz_default_limits(void) {
  // Taken from a fresh kvz::Limits, so the values are kept in one place and both interfaces share
  // them.
  const kvz::Limits defaults;
  return kvz_limits{defaults.max_memory_bytes, defaults.max_expansion, defaults.expansion_floor};
}

kvz_error kvz_probe(const std::uint8_t* container, std::size_t size, const kvz_limits* limits, kvz_header* header,
                    kvz_refusal* refusal) {
  return guarded(refusal, [&] {
    kvz::Header probed;
    Status status = kvz::probe(bytes(container, size), probed, limits_of(limits));
    // Written only after success; on a refusal the caller's header stays as it was.
    if (status && header != nullptr) fill(header, probed);
    return status;
  });
}

// Probes for the decoded size, allocates that much and decodes into it. The outputs header and
// pixels are written only once everything has succeeded, so after an error there is nothing to
// free.
kvz_error kvz_decode(const std::uint8_t* container, std::size_t size, const kvz_limits* limits, kvz_header* header,
                     std::uint8_t** pixels, kvz_refusal* refusal) {
  return guarded(refusal, [&] {
    if (pixels == nullptr) return refused_null("pixels");
    const std::span<const std::uint8_t> input = bytes(container, size);
    const kvz::Limits l = limits_of(limits);
    kvz::Header probed;
    // The probe comes ahead of the allocation: its header gives the size, and a container it
    // refuses costs no memory here.
    if (Status status = kvz::probe(input, probed, l); !status) return status;
    // Straight into the memory handed over: no copy of the decoded bytes.
    const std::size_t n = static_cast<std::size_t>(probed.decoded_size());
    auto* decoded = static_cast<std::uint8_t*>(std::malloc(n));
    if (decoded == nullptr) throw std::bad_alloc();
    if (Status status = kvz::decode_into(input, {decoded, n}, l); !status) {
      // The block has not been handed over yet, so it must be released here.
      std::free(decoded);
      return status;
    }
    if (header != nullptr) fill(header, probed);
    *pixels = decoded;
    return Status();
  });
}

// Unlike kvz_decode, this can return an error code and still hand over pixels. Whenever the report
// gives at least one salvaged row, the caller owns the block in pixels and must free it, whatever
// the code says.
kvz_error kvz_decode_salvage(const std::uint8_t* container, std::size_t size, const kvz_limits* limits,
                             kvz_header* header, std::uint8_t** pixels, kvz_salvage_report* report,
                             kvz_refusal* refusal) {
  return guarded(refusal, [&] {
    if (pixels == nullptr) return refused_null("pixels");
    kvz::Image image;
    kvz::SalvageReport kept;
    Status status = kvz::decode(bytes(container, size), image, kept, limits_of(limits));
    // Filled before the early return, so the caller also learns the figures when no row was kept.
    if (report != nullptr) *report = kvz_salvage_report{kept.rows_salvaged, kept.rows, kept.bytes_used};
    if (kept.rows_salvaged == 0) return status;
    // The image lives in a C++ object that ends with this call, so its bytes are copied to memory
    // that kvz_free can release.
    auto* decoded = static_cast<std::uint8_t*>(std::malloc(image.pixels.size()));
    if (decoded == nullptr) throw std::bad_alloc();
    std::memcpy(decoded, image.pixels.data(), image.pixels.size());
    if (header != nullptr) fill(header, image.header);
    *pixels = decoded;
    return status;
  });
}

kvz_error kvz_decode_into(const std::uint8_t* container, std::size_t size, const kvz_limits* limits,
                          std::uint8_t* pixels, std::size_t pixels_size, kvz_refusal* refusal) {
  return guarded(refusal, [&] {
    // A NULL buffer counts as one of size 0, whatever pixels_size says, and decode_into then
    // decides the outcome.
    const std::span<std::uint8_t> out =
        pixels == nullptr ? std::span<std::uint8_t>() : std::span<std::uint8_t>(pixels, pixels_size);
    return kvz::decode_into(bytes(container, size), out, limits_of(limits));
  });
}

// Works as kvz_decode does: probe, allocate, decode in place, and write the output last. The
// caller names the layout, and a value that is neither of the two known ones is refused before the
// input is looked at.
kvz_error kvz_decode_legacy(const std::uint8_t* buffer, std::size_t size, kvz_legacy_layout layout,
                            const kvz_limits* limits, kvz_legacy_image* image, kvz_refusal* refusal) {
  return guarded(refusal, [&] {
    if (image == nullptr) return refused_null("image");
    const int value = int_of(layout);
    if (value != KVZ_LEGACY_HEADER16 && value != KVZ_LEGACY_HEADER12) {
      return refused(Error::unknown_legacy_layout, value);
    }
    const auto form = value == KVZ_LEGACY_HEADER12 ? kvz::LegacyLayout::header12 : kvz::LegacyLayout::header16;
    const std::span<const std::uint8_t> input = bytes(buffer, size);
    const kvz::Limits l = limits_of(limits);
    kvz::LegacyImage probed;
    if (Status status = kvz::probe_legacy(input, form, probed, l); !status) return status;
    // Straight into the memory handed over, with the slack the stream may
    // write past the image: no copy of the decoded bytes.
    const std::uint64_t image_bytes = std::uint64_t{probed.width} * probed.height * probed.bytes_per_pixel;
    // Tested by subtraction, because adding the slack to a size close to SIZE_MAX would wrap to a
    // small number. It also keeps the conversion to size_t below from losing bits where size_t is
    // narrower than 64 bits.
    if (image_bytes > SIZE_MAX - kvz::kLegacySlackBytes) throw std::bad_alloc();
    const auto n = static_cast<std::size_t>(image_bytes);
    auto* decoded = static_cast<std::uint8_t*>(std::malloc(n + kvz::kLegacySlackBytes));
    if (decoded == nullptr) throw std::bad_alloc();
    // The decoder is given the slack as part of its buffer, but the image reports only n bytes, so
    // the caller does not take the slack for pixels.
    if (Status status = kvz::decode_legacy_into(input, form, {decoded, n + kvz::kLegacySlackBytes}, l); !status) {
      std::free(decoded);
      return status;
    }
    *image = kvz_legacy_image{probed.width, probed.height, probed.bytes_per_pixel, decoded, n};
    return Status();
  });
}

// The animated field is 0, yet the animation fields hold the defaults of kvz::Animation, so a
// caller who only sets animated gets usable values for the rest.
kvz_encode_options kvz_default_encode_options(void) {
  const kvz::EncodeOptions defaults;
  const kvz::Animation animation;
  return kvz_encode_options{defaults.colour_type,
                            static_cast<kvz_plane_mode>(defaults.colour_plane),
                            static_cast<kvz_plane_mode>(defaults.alpha_plane),
                            static_cast<kvz_level>(defaults.level),
                            0,
                            animation.FrameCount,
                            animation.AnimWord18,
                            animation.AnimWord20,
                            animation.AnimByte22};
}

// Checks the pointers and the enum values, encodes into a vector and hands the caller a copy. Both
// outputs are required and are written only after the copy exists, so an error leaves them
// untouched.
kvz_error kvz_encode(const std::uint8_t* pixels, std::size_t size, std::uint32_t width, std::uint32_t height,
                     const kvz_encode_options* options, std::uint8_t** container, std::size_t* container_size,
                     kvz_refusal* refusal) {
  return guarded(refusal, [&] {
    if (container == nullptr) return refused_null("container");
    if (container_size == nullptr) return refused_null("container_size");
    // Must be a named object that outlives o, which refers to it when the caller passes no
    // options.
    const kvz_encode_options defaults = kvz_default_encode_options();
    const kvz_encode_options& o = options != nullptr ? *options : defaults;
    const int colour_plane = int_of(o.colour_plane), alpha_plane = int_of(o.alpha_plane), level = int_of(o.level);
    // Both plane modes are checked as ints before the casts below; the test relies on the modes
    // running without a gap from KVZ_PLANE_AUTOMATIC to KVZ_PLANE_SECOND_STAGE.
    for (const int mode : {colour_plane, alpha_plane}) {
      if (mode < KVZ_PLANE_AUTOMATIC || mode > KVZ_PLANE_SECOND_STAGE) return refused(Error::unknown_plane_mode, mode);
    }
    if (level < KVZ_LEVEL_FAST || level > KVZ_LEVEL_BEST) return refused(Error::unknown_level, level);
    kvz::EncodeOptions encode;
    encode.colour_type = o.colour_type;
    encode.colour_plane = static_cast<kvz::PlaneMode>(colour_plane);
    encode.alpha_plane = static_cast<kvz::PlaneMode>(alpha_plane);
    encode.level = static_cast<kvz::Level>(level);
    // With animated at 0 the option stays unset and the four animation fields are ignored,
    // whatever they hold.
    if (o.animated != 0) encode.animation = kvz::Animation{o.frame_count, o.anim_word18, o.anim_word20, o.anim_byte22};
    std::vector<std::uint8_t> encoded;
    Status status = kvz::encode(bytes(pixels, size), width, height, encode, encoded);
    if (!status) return status;
    *container = handed_over(encoded);
    *container_size = encoded.size();
    return status;
  });
}

// Matches the malloc calls above, and NULL is allowed. A kvz_bitmap must not come here, because it
// is made with new and has a destructor to run.
void kvz_free(void* memory) { std::free(memory); }

// Decodes through KVZns::MyKVZ, which returns a Bitmap and no Status, so a failure arrives as an
// exception that guarded turns into a code. The caller's pointer is set only after the object is
// complete.
kvz_error kvz_bitmap_decode(const std::uint8_t* container, std::size_t size, const kvz_limits* limits,
                            kvz_bitmap** bitmap, kvz_refusal* refusal) {
  return guarded(refusal, [&] {
    if (bitmap == nullptr) return refused_null("bitmap");
    *bitmap = new kvz_bitmap{KVZns::MyKVZ(limits_of(limits)).aKVZ(bytes(container, size))};
    return Status();
  });
}

// The read calls for a bitmap accept NULL and answer 0, or a null pointer for the pixels.
std::int32_t kvz_bitmap_width(const kvz_bitmap* bitmap) { return bitmap != nullptr ? bitmap->bitmap.width() : 0; }
std::int32_t kvz_bitmap_height(const kvz_bitmap* bitmap) { return bitmap != nullptr ? bitmap->bitmap.height() : 0; }
const std::uint8_t* kvz_bitmap_pixels(const kvz_bitmap* bitmap) {
  return bitmap != nullptr ? bitmap->bitmap.pixels().data() : nullptr;
}
// Pairs with the new in kvz_bitmap_decode and destroys the wrapped Bitmap with its pixels; NULL
// does nothing.
void kvz_bitmap_free(kvz_bitmap* bitmap) { delete bitmap; }

// Returns 1 if the colour type has a layout, else 0 with the output untouched. A NULL layout is
// allowed, to ask only whether there is one.
int kvz_layout_of_colour_type(std::uint32_t colour_type, kvz_pixel_layout* layout) {
  const auto found = kvz::layout_of_colour_type(colour_type);
  if (found && layout != nullptr) *layout = static_cast<kvz_pixel_layout>(*found);
  return found.has_value();
}

// Gives 0 for a number that names no layout, so a caller can tell it apart before using the result
// as a divisor or a size.
std::size_t kvz_layout_bytes_per_pixel(kvz_pixel_layout layout) {
  const auto known_layout = known(layout);
  return known_layout ? kvz::bytes_per_pixel(*known_layout) : 0;
}

int kvz_layout_has_alpha(kvz_pixel_layout layout) {
  const auto known_layout = known(layout);
  return known_layout && kvz::has_alpha(*known_layout);
}

// An unknown layout returns 0 without converting anything. A NULL out is passed on as an empty
// buffer even if out_size is not 0.
size_t kvz_to_rgb8(const std::uint8_t* pixels, std::size_t size, kvz_pixel_layout layout,
                   const kvz_pixel_meaning* meaning, std::uint8_t* out, std::size_t out_size) {
  const auto known_layout = known(layout);
  if (!known_layout) return 0;
  return kvz::to_rgb8(bytes(pixels, size), *known_layout, meaning_of(meaning), {out, out == nullptr ? 0 : out_size});
}

size_t kvz_to_rgba8(const std::uint8_t* pixels, std::size_t size, kvz_pixel_layout layout,
                    const kvz_pixel_meaning* meaning, std::uint8_t* out, std::size_t out_size) {
  const auto known_layout = known(layout);
  if (!known_layout) return 0;
  return kvz::to_rgba8(bytes(pixels, size), *known_layout, meaning_of(meaning), {out, out == nullptr ? 0 : out_size});
}

// The reverse direction: size counts the RGBA input, while layout and meaning describe the bytes
// written to out.
size_t kvz_from_rgba8(const std::uint8_t* rgba, std::size_t size, kvz_pixel_layout layout,
                      const kvz_pixel_meaning* meaning, std::uint8_t* out, std::size_t out_size) {
  const auto known_layout = known(layout);
  if (!known_layout) return 0;
  return kvz::from_rgba8(bytes(rgba, size), *known_layout, meaning_of(meaning), {out, out == nullptr ? 0 : out_size});
}

}  // extern "C"
