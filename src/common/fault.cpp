// SPDX-License-Identifier: MIT
#include "common/fault.h"

#include <cstdio>

namespace kvz {

// Turns error codes and Fault records into text. The two public functions expand the KVZ_ERRORS
// list into a switch and hand back static strings, while describe() builds a sentence from a
// Fault's numbers. It first answers the codes whose sentence stands alone, then words refusals of
// the container or frame data without a position, and wraps all others in the region's name and
// byte offset around what stream_problem() says. No state is kept between calls.
const char* error_name(Error code) noexcept {
  switch (code) {
// KVZ_ERRORS applies this macro to each of its entries, so a new entry there gets its case here.
// #name yields the enumerator's spelling.
#define KVZ_NAME(name, NAME, description) \
  case Error::name: return #name;
    KVZ_ERRORS(KVZ_NAME)
#undef KVZ_NAME
  }
  // Reached by a value that matches no entry, such as an integer cast to Error.
  return "unknown";
}

// Expands the list as error_name() does, but returns the third column as it stands, so that column
// must convert to const char*.
const char* error_description(Error code) noexcept {
  switch (code) {
#define KVZ_DESCRIPTION(name, NAME, description) \
  case Error::name: return description;
    KVZ_ERRORS(KVZ_DESCRIPTION)
#undef KVZ_DESCRIPTION
  }
  return "unknown error code";
}

}  // namespace kvz

namespace kvz::detail {
namespace {

using kvz::Error;

// The arguments pass through C varargs, which convert nothing to suit the pattern: %lld needs a
// long long, %llu an unsigned long long, and %s a char pointer, never a std::string.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  // Holds 255 characters and the terminator; snprintf cuts longer text short.
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

const char* region_name(Region region) {
  switch (region) {
    case Region::container: return "container";
    case Region::frame_data: return "frame data";
    case Region::plane: return "plane";
    case Region::colour_plane: return "colour plane";
    case Region::alpha_plane: return "alpha plane";
    case Region::legacy_buffer: return "legacy plane";
  }
  return "input";
}

// A size or a count, which prints unsigned: a caller's size past INT64_MAX
// travels in the signed fields as its bits.
unsigned long long size_of(std::int64_t field) { return static_cast<unsigned long long>(field); }

// What went wrong inside a stream, without where.
std::string stream_problem(const Fault& f) {
  // The same two fields in both readings, for each message to choose from: a value of -1 prints as
  // -1 through v and as 18446744073709551615 through uv.
  const long long v = f.value, b = f.bound;
  const unsigned long long uv = size_of(f.value), ub = size_of(f.bound);
  switch (f.code) {
    case Error::truncated_data: return "stream too short for its head";
    case Error::negative_plane_size: return format("plane size %lld is negative or too large", v);
    case Error::negative_dictionary: return format("dictionary size %lld is negative", v);
    case Error::index_above_dictionary: return format("dictionary index %lld above its %lld entries", v, b);
    case Error::run_past_plane: return format("run of %llu words past the end of the plane (%llu words left)", uv, ub);
    case Error::missing_index_code: return "index stream ends before the plane is complete";
    case Error::missing_run_code: return "run stream ends before a run code";
    case Error::missing_literal: return "literal stream ends before a literal word";
    case Error::missing_trailing_bytes: return format("index stream lacks the plane's %llu trailing bytes", uv);
    case Error::size_below_block: return format("decoded size %llu is below one 16-byte block", uv);
    // Here the bound carries the position of the copy, not a limit.
    case Error::distance_zero: return format("copy at distance 0 (unit %lld)", b);
    case Error::distance_beyond_output:
      return format("distance %lld reaches before the first unit (%lld written)", v, b);
    case Error::missing_bits: return "bit stream ends before a decision";
    case Error::missing_byte: return "byte stream ends before an operand";
    case Error::missing_word: return "word stream ends before an operand";
    case Error::implausible_size: return format("declares %llu decoded bytes, its data can give at most %llu", uv, ub);
    case Error::limit_exceeded: return format("needs %llu bytes at once, above the limit of %llu", uv, ub);
    case Error::output_too_small: return format("decodes to %llu bytes, the output holds %llu", uv, ub);
    case Error::out_of_memory: return format("out of memory for %llu bytes", uv);
    case Error::unknown_plane_mode: return format("plane mode %lld is not 1 or 2", v);
    case Error::unknown_selector: return format("selector %lld names no coding", v);
    case Error::legacy_form_clear: return "form flag clear: the stream's offsets are undefined";
    case Error::legacy_distance_zero: return "back-reference at distance 0 (distance byte 255)";
    case Error::legacy_before_start: return format("back-reference %lld words back, %lld written", v, b);
    case Error::legacy_missing_opcode: return "opcode stream ends before the end opcode";
    case Error::legacy_missing_literal: return "literal stream ends before a literal word";
    case Error::legacy_missing_operand: return "operand stream ends before a count, distance or trailing byte";
    case Error::legacy_output_overflow: return format("writes past the %llu-byte output", ub);
    // Codes without a sentence here fall back to their enumerator's name, so the text is never
    // empty.
    default: return kvz::error_name(f.code);
  }
}

}  // namespace

std::string describe(const Fault& f) {
  const long long v = f.value;
  const unsigned long long uv = size_of(f.value), ub = size_of(f.bound);
  // These codes return before the region is looked at, so their messages name neither region nor
  // byte.
  switch (f.code) {
    case Error::ok: return "no error";
    case Error::empty_input: return "empty input";
    // The low byte prints first: a value of 0x1234 gives "34 12".
    case Error::bad_magic: return format("not a KV container (magic %02llX %02llX)", v & 0xFF, (v >> 8) & 0xFF);
    case Error::unsupported_color_type: return format("colour type %lld is not supported", v);
    case Error::truncated_header: return format("truncated: the header needs %llu bytes, the data has %llu", uv, ub);
    // The offset selects the word: 6 means the width, anything else the height.
    case Error::zero_dimension: return f.offset == 6 ? "the width is 0" : "the height is 0";
    case Error::frame_too_large: return format("frame too large: %llu decoded bytes do not fit a 32-bit result", uv);
    case Error::dimension_out_of_range:
      return format("the %s %lld is outside 1 to 65535", f.offset == 6 ? "width" : "height", v);
    case Error::pixel_count_mismatch: return format("the pixels hold %llu bytes, the frame has %llu", uv, ub);
    case Error::unknown_level: return format("level %lld is not fast, default or best", v);
    case Error::unknown_legacy_layout: return format("legacy layout %lld is not header16 or header12", v);
    // The one message that needs four numbers. refuse() leaves input and ratio at 0, so they have
    // to be set separately.
    case Error::expansion_exceeded:
      return format("decodes to %llu bytes, more than %llu times its %llu bytes of input (limit: %llu bytes)", uv,
                    size_of(f.ratio), size_of(f.input), ub);
    case Error::alpha_offset_outside:
      return format("alpha-plane offset %lld lies outside the %llu bytes of frame data", v, ub);
    default: break;
  }
  if (f.region == Region::container || f.region == Region::frame_data) {
    // For these two regions the code carries a needed and an available size, which
    // stream_problem() would leave out.
    if (f.code == Error::truncated_data) {
      return format("truncated: the %s needs %llu bytes, the data has %llu", region_name(f.region), uv, ub);
    }
    return stream_problem(f);
  }
  // For example, distance_zero with bound 12 at offset 90 of the alpha plane gives "corrupt alpha
  // plane: copy at distance 0 (unit 12) (byte 90)". The temporary string behind c_str() lives
  // until the full expression ends, so the pointer stays valid during the call.
  return format("corrupt %s: %s (byte %lld%s)", region_name(f.region), stream_problem(f).c_str(),
                static_cast<long long>(f.offset), f.in_rebuilt_stream ? " of the rebuilt first-stage stream" : "");
}

}  // namespace kvz::detail
