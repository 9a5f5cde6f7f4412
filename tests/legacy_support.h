// SPDX-License-Identifier: MIT
// Builders for legacy first-stage streams and legacy buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "host/legacy_entries.h"
#include "test_support.h"

namespace kvz_test {

// A legacy first-stage stream: the 4-byte header with the form flag set and
// both offsets, then `body` from the data origin on.
inline Bytes legacy_at(std::uint16_t literal_offset, std::uint16_t opcode_offset, const Bytes& body) {
  return cat({{static_cast<std::uint8_t>(0x80 | literal_offset >> 8), static_cast<std::uint8_t>(literal_offset),
               static_cast<std::uint8_t>(opcode_offset >> 8), static_cast<std::uint8_t>(opcode_offset)},
              body});
}

// Operands, opcodes and literals in that order; the literal stream ends the
// stream, so a literal read too many is a refusal.
inline Bytes legacy(const Bytes& operands, const Bytes& opcodes, const Bytes& literals) {
  return legacy_at(static_cast<std::uint16_t>(operands.size() + opcodes.size()),
                   static_cast<std::uint16_t>(operands.size()), cat({operands, opcodes, literals}));
}

// One opcode byte, first opcode in bits 7-6.
inline std::uint8_t ops(int a, int b, int c, int d) { return static_cast<std::uint8_t>(a << 6 | b << 4 | c << 2 | d); }

// A legacy stream that stores `plane` (4 bytes or more) as literal words,
// its last 0 to 3 bytes as trailing bytes.
inline Bytes literal_legacy(const Bytes& plane) {
  const std::size_t words = plane.size() / 4;
  std::vector<int> codes(words - 1, 0);  // the first word needs no opcode
  codes.push_back(3);
  while (codes.size() % 4 != 0) codes.push_back(0);
  Bytes opcodes;
  for (std::size_t i = 0; i < codes.size(); i += 4) {
    opcodes.push_back(ops(codes[i], codes[i + 1], codes[i + 2], codes[i + 3]));
  }
  return legacy(Bytes(plane.begin() + 4 * words, plane.end()), opcodes,
                Bytes(plane.begin(), plane.begin() + 4 * words));
}

// A legacy buffer of `form`: the header (selector, W, H; the rest 0xEE), then `stream`.
inline Bytes buffer(kvz::detail::LegacyForm form, std::uint8_t selector, std::uint16_t W, std::uint16_t H,
                    const Bytes& stream) {
  Bytes b(form == kvz::detail::LegacyForm::header16 ? 16 : 12, 0xEE);
  b[5] = selector;
  b[6] = static_cast<std::uint8_t>(W);
  b[7] = static_cast<std::uint8_t>(W >> 8);
  b[8] = static_cast<std::uint8_t>(H);
  b[9] = static_cast<std::uint8_t>(H >> 8);
  append(b, stream);
  return b;
}

}  // namespace kvz_test
