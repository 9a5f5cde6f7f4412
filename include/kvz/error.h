// Error codes of the kvz library: one value for each kind of refusal.
#pragma once

namespace kvz {

enum class Error : int {
  ok = 0,

  // Container and header.
  empty_input,            // no bytes at all
  truncated_header,       // fewer bytes than the header its flags call for
  bad_magic,              // the first two bytes are not "KV"
  unsupported_color_type, // colour type above 7
  zero_dimension,         // width or height 0
  frame_too_large,        // the decoded size does not fit a 32-bit result
  truncated_data,         // raw pixel data or a plane stream reaches past the end
  alpha_offset_outside,   // the alpha-plane offset points outside the container

  // Caller-side limits and resources.
  output_too_small,       // the destination cannot hold what the stream decodes to
  limit_exceeded,         // more memory than the caller's (or the default) limit
  expansion_exceeded,     // more decoded bytes than the input's size allows
  implausible_size,       // a size that the input's bytes could never decode to
  out_of_memory,          // an allocation failed
  unknown_plane_mode,     // a plane mode other than 1 or 2

  // Encoder arguments.
  dimension_out_of_range, // a width or height of 0 or above 65535
  pixel_count_mismatch,   // the pixels are not W x H pixels of the colour type
  unknown_level,          // an encoder level other than fast, default and best

  // First-stage stream.
  negative_plane_size,    // HmW x _2or4 is negative or overflows
  negative_dictionary,    // D below 0
  index_above_dictionary, // a dictionary reference above D
  run_past_plane,         // a run carries the output past the plane's words
  missing_index_code,     // the index stream ends before an item's code
  missing_run_code,       // the run stream ends before a reference's run code
  missing_literal,        // the literal stream ends before a literal word
  missing_trailing_bytes, // the index stream ends before the plane's trailing bytes

  // Second-stage stream.
  size_below_block,       // S below 16
  distance_zero,          // a copy or XOR unit at distance 0
  distance_beyond_output, // a copy or XOR unit reaching before unit 0
  missing_bits,           // the bit stream ends before a decision
  missing_byte,           // the byte stream ends before an operand
  missing_word,           // the word stream ends before an operand

  // Legacy streams and buffers.
  unknown_selector,         // a legacy selector that names no coding
  legacy_form_clear,        // a legacy first-stage stream with its form flag clear
  legacy_distance_zero,     // a legacy back-reference with distance byte 255
  legacy_before_start,      // a legacy back-reference reaching before the first word
  legacy_missing_opcode,    // the opcode stream ends before the end opcode
  legacy_missing_literal,   // the literal stream ends before a literal word
  legacy_missing_operand,   // the operand stream ends before a count, distance or trailing byte
  legacy_output_overflow,   // the stream writes past the destination
};

// A short, stable name for each code ("index_above_dictionary").
const char* error_name(Error code) noexcept;

}  // namespace kvz
