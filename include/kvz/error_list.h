/* SPDX-License-Identifier: MIT */
/* The error codes of the kvz library, in one list that both the C++ enum
 * kvz::Error and the C enum kvz_error are made from, so that the two keep the
 * same codes with the same values. Valid C and C++.
 *
 * X(name, NAME, description): the C++ enumerator, the C enumerator's suffix
 * (KVZ_ERR_NAME) and what kvz_strerror says for the code. */
#ifndef KVZ_ERROR_LIST_H
#define KVZ_ERROR_LIST_H

/* clang-format off */
#define KVZ_ERRORS(X)                                                                            \
  X(ok, OK, "no error")                                                                          \
  /* Container and header. */                                                                    \
  X(empty_input, EMPTY_INPUT, "no bytes at all")                                                 \
  X(truncated_header, TRUNCATED_HEADER, "fewer bytes than the header its flags call for")       \
  X(bad_magic, BAD_MAGIC, "the first two bytes are not \"KV\"")                                  \
  X(unsupported_color_type, UNSUPPORTED_COLOR_TYPE, "colour type above 7")                       \
  X(zero_dimension, ZERO_DIMENSION, "width or height 0")                                         \
  X(frame_too_large, FRAME_TOO_LARGE, "the decoded size does not fit a 32-bit result")           \
  X(truncated_data, TRUNCATED_DATA, "raw pixel data or a plane stream reaches past the end")     \
  X(alpha_offset_outside, ALPHA_OFFSET_OUTSIDE, "the alpha-plane offset points outside the container") \
  /* Caller-side limits and resources. */                                                        \
  X(output_too_small, OUTPUT_TOO_SMALL, "the destination cannot hold what the stream decodes to") \
  X(limit_exceeded, LIMIT_EXCEEDED, "more memory than the caller's (or the default) limit")     \
  X(expansion_exceeded, EXPANSION_EXCEEDED, "more decoded bytes than the input's size allows")  \
  X(implausible_size, IMPLAUSIBLE_SIZE, "a size that the input's bytes could never decode to")   \
  X(out_of_memory, OUT_OF_MEMORY, "an allocation failed")                                        \
  X(unknown_plane_mode, UNKNOWN_PLANE_MODE, "a plane mode other than 1 or 2")                    \
  /* Encoder arguments. */                                                                       \
  X(dimension_out_of_range, DIMENSION_OUT_OF_RANGE, "a width or height of 0 or above 65535")     \
  X(pixel_count_mismatch, PIXEL_COUNT_MISMATCH, "the pixels are not W x H pixels of the colour type") \
  X(unknown_level, UNKNOWN_LEVEL, "an encoder level other than fast, default and best")          \
  /* First-stage stream. */                                                                      \
  X(negative_plane_size, NEGATIVE_PLANE_SIZE, "the plane's size (pixels x bytes a pixel) is negative or overflows") \
  X(negative_dictionary, NEGATIVE_DICTIONARY, "a negative dictionary size")                       \
  X(index_above_dictionary, INDEX_ABOVE_DICTIONARY, "a reference past the dictionary's last entry")\
  X(run_past_plane, RUN_PAST_PLANE, "a run carries the output past the plane's words")           \
  X(missing_index_code, MISSING_INDEX_CODE, "the index stream ends before an item's code")       \
  X(missing_run_code, MISSING_RUN_CODE, "the run stream ends before a reference's run code")     \
  X(missing_literal, MISSING_LITERAL, "the literal stream ends before a literal word")           \
  X(missing_trailing_bytes, MISSING_TRAILING_BYTES, "the index stream ends before the plane's trailing bytes") \
  /* Second-stage stream. */                                                                     \
  X(size_below_block, SIZE_BELOW_BLOCK, "a second-stage stream that states less than one 16-byte block") \
  X(distance_zero, DISTANCE_ZERO, "a copy or XOR unit at distance 0")                            \
  X(distance_beyond_output, DISTANCE_BEYOND_OUTPUT, "a copy or XOR unit reaching before unit 0") \
  X(missing_bits, MISSING_BITS, "the bit stream ends before a decision")                         \
  X(missing_byte, MISSING_BYTE, "the byte stream ends before an operand")                        \
  X(missing_word, MISSING_WORD, "the word stream ends before an operand")                        \
  /* Legacy streams and buffers. */                                                              \
  X(unknown_selector, UNKNOWN_SELECTOR, "a legacy selector that names no coding")                \
  X(legacy_form_clear, LEGACY_FORM_CLEAR, "a legacy first-stage stream with its form flag clear") \
  X(legacy_distance_zero, LEGACY_DISTANCE_ZERO, "a legacy back-reference with distance byte 255") \
  X(legacy_before_start, LEGACY_BEFORE_START, "a legacy back-reference reaching before the first word") \
  X(legacy_missing_opcode, LEGACY_MISSING_OPCODE, "the opcode stream ends before the end opcode") \
  X(legacy_missing_literal, LEGACY_MISSING_LITERAL, "the literal stream ends before a literal word") \
  X(legacy_missing_operand, LEGACY_MISSING_OPERAND, "the operand stream ends before a count, distance or trailing byte") \
  X(legacy_output_overflow, LEGACY_OUTPUT_OVERFLOW, "the stream writes past the destination") \
  /* Call arguments (after the others, so that their codes keep their values). */                \
  X(unknown_legacy_layout, UNKNOWN_LEGACY_LAYOUT, "a legacy layout other than header16 and header12") \
  X(null_argument, NULL_ARGUMENT, "NULL where the call needs a place for its output")
/* clang-format on */

#endif
