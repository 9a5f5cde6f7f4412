// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "codec/difftable.h"
#include "codec/plane_codec.h"
#include "codec/second_stage.h"
#include "test_support.h"

namespace {

using namespace kvz::detail;
using kvz::Error;
using kvz_test::BitWriter;
using kvz_test::Bytes;

// Writes a second-stage stream item by item and keeps the units it must
// decode to, so each test states its stream and its expectation once.
class Builder {
 public:
  Builder(std::uint16_t unit0, std::uint16_t unit1) {
    word(unit0);
    word(unit1);
    units_ = {unit0, unit1};
  }
  // Distance selections.
  Builder& keep() { return bits(1, 1); }
  Builder& byte_distance(std::uint8_t d) {
    bytes_.push_back(d);
    distance_ = d;
    return bits(0b01, 2);
  }
  Builder& word_distance(std::uint16_t d) {
    word(d);
    distance_ = d;
    return bits(0b00, 2);
  }
  // Units of the first block: copy 1, literal 01, XOR 00.
  Builder& copy() { return bits(1, 1).copied(); }
  Builder& literal(std::uint16_t v) { return bits(0b01, 2).literal_unit(v); }
  Builder& xored(std::uint8_t b) { return bits(0b00, 2).xor_unit(b); }
  // Block codes and the units of a flagged block (a set flag bit takes no bit).
  Builder& flagged(std::uint8_t flags) {
    bytes_.push_back(flags);
    return bits(1, 1);
  }
  Builder& flag_copy() { return copied(); }
  Builder& flag_literal(std::uint16_t v) { return bits(1, 1).literal_unit(v); }
  Builder& flag_xored(std::uint8_t b) { return bits(0, 1).xor_unit(b); }
  Builder& eight_copies() {
    bits(0b01, 2);
    for (int i = 0; i < 8; ++i) copied();
    return *this;
  }
  Builder& literal_block(std::uint16_t first) {
    bits(0b00, 2);
    for (std::uint16_t i = 0; i < 8; ++i) literal_unit(static_cast<std::uint16_t>(first + i));
    return *this;
  }
  Builder& trailing(const Bytes& tail) {
    tail_ = tail;
    return *this;
  }

  Bytes stream() const {
    Bytes byte_stream = bytes_;
    kvz_test::append(byte_stream, tail_);
    return kvz_test::second_stage(bits_, byte_stream, words_, size());
  }
  Bytes expected() const {
    Bytes out;
    for (std::uint16_t u : units_)
      out.insert(out.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)});
    kvz_test::append(out, tail_);
    return out;
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(2 * units_.size() + tail_.size()); }
  std::size_t bit_bytes() const { return bits_.bytes().size(); }

 private:
  Builder& bits(std::uint32_t v, int n) {
    bits_.put(v, n);
    return *this;
  }
  void word(std::uint16_t v) {
    words_.insert(words_.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  }
  // The unit `distance_` back, or 0 where the stream is to be refused.
  std::uint16_t reference() const {
    return distance_ == 0 || distance_ > units_.size() ? 0 : units_[units_.size() - distance_];
  }
  Builder& copied() {
    units_.push_back(reference());
    return *this;
  }
  Builder& literal_unit(std::uint16_t v) {
    word(v);
    units_.push_back(v);
    return *this;
  }
  Builder& xor_unit(std::uint8_t b) {
    bytes_.push_back(b);
    units_.push_back(static_cast<std::uint16_t>(reference() ^ difftableKVZ[b]));
    return *this;
  }

  BitWriter bits_;
  Bytes bytes_, words_, tail_;
  std::vector<std::uint16_t> units_;
  std::size_t distance_ = 1;
};

struct Decoded {
  std::int32_t result;
  Bytes out;
  Fault fault;
};

Decoded decode(const Bytes& src, std::size_t capacity) {
  Decoded d{0, Bytes(capacity, 0xCD), {}};
  d.result = KV_WCodec_2nd_decode(src, d.out, &d.fault);
  return d;
}

void expect_decodes(const Builder& b, const char* what) {
  const Decoded d = decode(b.stream(), b.size());
  EXPECT_EQ(d.result, static_cast<std::int32_t>(b.size())) << what << ": " << kvz::error_name(d.fault.code);
  EXPECT_EQ(d.out, b.expected()) << what;
}

// Units 2 to 7 as literals 0x0102 ... at the current distance.
Builder& literal_first_block(Builder& b) {
  for (int g = 0; g < 3; ++g)
    b.keep().literal(static_cast<std::uint16_t>(0x0102 + 2 * g)).literal(static_cast<std::uint16_t>(0x0103 + 2 * g));
  return b;
}

const Bytes kExample = {0x23, 0,    0,    0,    3,    0,    0,    0,    9,    0,    0,    0,    0xA3,
                        0xD2, 0x6B, 0x01, 0x02, 0x04, 0xB3, 0x01, 0x02, 0xA1, 0xA2, 0xA3, 0x11, 0x11,
                        0x22, 0x22, 0x34, 0x12, 0xEF, 0xBE, 0x06, 0x00, 0x5A, 0x5A, 0x7B, 0x7B};

TEST(SecondStage, WorkedExample) {
  const Decoded d = decode(kExample, 35);
  EXPECT_EQ(d.result, 35);
  EXPECT_EQ(d.out, (Bytes{0x11, 0x11, 0x22, 0x22, 0x34, 0x12, 0x37, 0x12, 0x34, 0x12, 0x37, 0x12,
                          0xEF, 0xBE, 0x3F, 0x12, 0x34, 0x12, 0x5A, 0x5A, 0x34, 0x12, 0x37, 0x12,
                          0x37, 0x13, 0x7B, 0x7B, 0x7B, 0x7B, 0x7B, 0x7B, 0xA1, 0xA2, 0xA3}));
}

TEST(SecondStage, EveryTruncationIsRefused) {
  for (std::size_t size = 0; size < kExample.size(); ++size) {
    const Bytes cut(kExample.begin(), kExample.begin() + static_cast<std::ptrdiff_t>(size));
    const Decoded d = decode(cut, 35);
    EXPECT_EQ(d.result, kRefused) << size;
    EXPECT_NE(d.fault.code, Error::ok) << size;
  }
  // The declared lengths bound each stream: one bit, byte or word fewer is refused.
  const struct {
    std::size_t at;
    std::uint8_t value;
    Error code;
  } shrunk[] = {{4, 2, Error::missing_bits}, {8, 8, Error::missing_byte}};
  for (const auto& s : shrunk) {
    Bytes b = kExample;
    b[s.at] = s.value;
    if (s.at == 4)
      b.erase(b.begin() + 14);  // drop the last bit-stream byte
    else
      b.erase(b.begin() + 23);  // drop the last trailing byte
    EXPECT_EQ(decode(b, 35).fault.code, s.code);
  }
}

TEST(SecondStage, BlocksAndTrailingBytes) {
  {
    Builder b(0xBBAA, 0xDDCC);  // S = 17: the trailing byte follows the first block's XOR index
    b.keep().xored(0).copy().keep().copy().copy().keep().copy().copy().trailing({0xEE});
    expect_decodes(b, "S = 17");
  }
  for (std::uint32_t size : {16u, 31u, 32u, 16u * 9 + 5}) {
    const Bytes data = kvz_test::pattern(size);
    const Decoded d = decode(kvz_test::literal_second_stage(data), size);
    EXPECT_EQ(d.result, static_cast<std::int32_t>(size)) << size;
    EXPECT_EQ(d.out, data) << size;
  }
}

TEST(SecondStage, EightCopiesRepeatShortDistances) {
  Builder at1(1, 2);
  literal_first_block(at1).eight_copies();
  expect_decodes(at1, "distance 1");

  Builder at3(1, 2);  // x y z x y z x y
  at3.keep().literal(3).literal(4).keep().literal(5).literal(6).byte_distance(3).literal(7).literal(8).eight_copies();
  expect_decodes(at3, "distance 3");

  Builder at8(1, 2);  // one 16-byte move
  at8.keep().literal(3).literal(4).keep().literal(5).literal(6).byte_distance(8).literal(7).literal(8).eight_copies();
  expect_decodes(at8, "distance 8");
}

TEST(SecondStage, DistanceLastsAcrossBlocks) {
  Builder b(1, 2);
  b.keep().literal(3).literal(4).keep().literal(5).literal(6).byte_distance(3).literal(7).literal(8);
  b.literal_block(0x100).eight_copies().literal_block(0x200).eight_copies();
  expect_decodes(b, "kept through literal blocks");
}

TEST(SecondStage, XorAppliesToTheLittleEndianUnit) {
  Builder b(0, 0);
  b.keep().xored(0).literal(0).keep().xored(2).literal(0x1234).keep().xored(135).xored(255);
  const Decoded d = decode(b.stream(), 16);
  ASSERT_EQ(d.result, 16);
  EXPECT_EQ(d.out[4], 0x01);  // index 0 flips bit 0
  EXPECT_EQ(d.out[5], 0x00);
  EXPECT_EQ(d.out[8], 0x00);  // index 2 flips bit 8
  EXPECT_EQ(d.out[9], 0x01);
  EXPECT_EQ(d.out, b.expected());
}

TEST(SecondStage, WordDistanceReachesFarBack) {
  Builder b(1, 2);
  literal_first_block(b);
  for (int i = 0; i < 38; ++i) b.literal_block(static_cast<std::uint16_t>(0x1000 + 8 * i));
  b.flagged(0xFF).word_distance(300);
  for (int g = 0; g < 4; ++g) {
    if (g > 0) b.keep();
    b.flag_copy().flag_copy();
  }
  expect_decodes(b, "distance 300");
}

TEST(SecondStage, FlaggedBlockWithAllFlagsReadsOnlyDistanceSelections) {
  Builder b(1, 2);
  literal_first_block(b).flagged(0xFF);
  for (int g = 0; g < 4; ++g) b.keep().flag_copy().flag_copy();
  b.literal_block(0x40);  // its block code sits right after the four keeps
  expect_decodes(b, "flags FF");
}

// Only the order of the bits matters: a flagged block taking all 16 bits of its
// groups decodes the same whatever the bit position it starts at, including
// when the window holds exactly 15 unread bits there.
TEST(SecondStage, BitsAreOneSequenceWhateverTheWindowHolds) {
  for (int copies = 0; copies <= 6; ++copies) {
    for (int blocks = 0; blocks < 4; ++blocks) {
      for (std::uint16_t last : {0, 1}) {
        Builder b(0x1111, 0x2222);
        for (int u = 0; u < 6; ++u) {  // 9 to 15 bits for the first block
          if (u % 2 == 0) b.keep();
          if (u < copies)
            b.copy();
          else
            b.literal(static_cast<std::uint16_t>(0x3000 + u));
        }
        for (int i = 0; i < blocks; ++i) b.eight_copies();
        b.flagged(0x00);
        for (int g = 0; g < 4; ++g) {
          b.word_distance(1).flag_literal(static_cast<std::uint16_t>(0x4000 + g));
          if (g < 3 || last)
            b.flag_literal(0x5000);
          else
            b.flag_xored(7);
        }
        b.literal_block(0x6000);
        expect_decodes(b, "sixteen-bit flagged block");
      }
    }
  }
}

TEST(SecondStage, DistancesAreCheckedWhereUnitsUseThem) {
  Builder unused(1, 2);  // distance 0 selected for two literals: well-formed
  unused.byte_distance(0).literal(3).literal(4).byte_distance(1).copy().copy().keep().copy().copy();
  expect_decodes(unused, "unused distance 0");

  Builder farthest(1, 2);  // unit 2 may reach unit 0
  farthest.byte_distance(2).copy().copy().keep().copy().copy().keep().copy().copy();
  expect_decodes(farthest, "distance 2 at unit 2");

  Builder zero(1, 2);
  zero.byte_distance(0).copy().literal(4).keep().literal(5).literal(6).keep().literal(7).literal(8);
  Builder beyond(1, 2);
  beyond.byte_distance(3).xored(0).literal(4).keep().literal(5).literal(6).keep().literal(7).literal(8);
  Builder copies_beyond(1, 2);
  copies_beyond.keep()
      .literal(3)
      .literal(4)
      .keep()
      .literal(5)
      .literal(6)
      .byte_distance(9)
      .literal(7)
      .literal(8)
      .eight_copies();
  const struct {
    const char* what;
    const Builder& stream;
    Error code;
    std::int64_t value;
  } refused[] = {
      {"distance 0 used", zero, Error::distance_zero, 0},
      {"distance 3 at unit 2", beyond, Error::distance_beyond_output, 3},
      {"eight copies at distance 9 from unit 8", copies_beyond, Error::distance_beyond_output, 9},
  };
  for (const auto& r : refused) {
    const Decoded d = decode(r.stream.stream(), r.stream.size());
    EXPECT_EQ(d.result, kRefused) << r.what;
    EXPECT_EQ(d.fault.code, r.code) << r.what;
    EXPECT_EQ(d.fault.value, r.value) << r.what;
  }
}

// Blocks that enough further blocks follow are decoded without per-item
// checks; the padding gives every stream room for a dozen blocks more.
Builder& padded(Builder& b) {
  for (int i = 0; i < 20; ++i) {
    b.flagged(0x00).keep();
    for (int u = 0; u < 8; ++u) {
      if (u > 0 && u % 2 == 0) b.keep();
      b.flag_xored(static_cast<std::uint8_t>(u));
    }
    b.literal_block(static_cast<std::uint16_t>(0x7000 + 8 * i));
  }
  return b;
}

// Units 2 to 15: literals, then at distance d.
Builder& two_blocks_then(Builder& b, std::uint8_t d) {
  literal_first_block(b).literal_block(0x0200);
  if (d != 1)
    b.flagged(0xFF).byte_distance(d).flag_copy().flag_copy();
  else
    b.flagged(0xFF).keep().flag_copy().flag_copy();
  for (int g = 1; g < 4; ++g) b.keep().flag_copy().flag_copy();
  return b;
}

TEST(SecondStage, BlocksAwayFromTheEndsDecodeAlike) {
  for (std::uint8_t d = 1; d <= 9; ++d) {
    Builder copies(1, 2);
    padded(two_blocks_then(copies, d).eight_copies());
    expect_decodes(copies, "eight copies");

    Builder selections(1, 2);  // flags FF: selections of each kind, distance 1 between
    two_blocks_then(selections, d).flagged(0xFF);
    selections.word_distance(d).flag_copy().flag_copy().byte_distance(1).flag_copy().flag_copy();
    selections.keep().flag_copy().flag_copy().byte_distance(static_cast<std::uint8_t>(d + 1)).flag_copy().flag_copy();
    expect_decodes(padded(selections), "flags FF");
  }
  Builder mixed(1, 2);
  two_blocks_then(mixed, 2).flagged(0b10110010).byte_distance(1).flag_copy().flag_xored(9);
  mixed.keep().flag_copy().flag_copy().word_distance(5).flag_literal(0x1234).flag_literal(0x4321);
  mixed.keep().flag_copy().flag_xored(200);
  expect_decodes(padded(mixed), "mixed flags");

  // A distance beyond the output is refused as on the careful path, in the
  // group or block that uses it.
  Builder ff_beyond(1, 2);
  two_blocks_then(ff_beyond, 1).flagged(0xFF).keep().flag_copy().flag_copy().word_distance(40).flag_copy().flag_copy();
  for (int g = 2; g < 4; ++g) ff_beyond.keep().flag_copy().flag_copy();
  Builder copies_beyond(1, 2);
  two_blocks_then(copies_beyond, 1).flagged(0x00).word_distance(40).flag_literal(1).flag_literal(2);
  for (int g = 1; g < 4; ++g) copies_beyond.keep().flag_literal(3).flag_literal(4);
  copies_beyond.eight_copies();
  const struct {
    const char* what;
    Builder& stream;
    std::int64_t value;
  } refused[] = {{"flags FF, distance 40 at unit 26", ff_beyond, 40},
                 {"eight copies at distance 40 from unit 32", copies_beyond, 40}};
  for (const auto& r : refused) {
    padded(r.stream);
    const Decoded d = decode(r.stream.stream(), r.stream.size());
    EXPECT_EQ(d.result, kRefused) << r.what;
    EXPECT_EQ(d.fault.code, Error::distance_beyond_output) << r.what;
    EXPECT_EQ(d.fault.value, r.value) << r.what;
  }
}

// Eight copies at a distance of at most eight units are made from the last
// block's units as the fast path holds them, whichever kind of block wrote
// them; further back they come from the output.
TEST(SecondStage, EightCopiesAfterEveryBlockKindAtEveryShortDistance) {
  using Before = void (*)(Builder&, std::uint8_t);
  const struct {
    const char* what;
    Before before;
  } kinds[] = {
      {"flags FF", [](Builder& b, std::uint8_t d) { two_blocks_then(b, d); }},
      {"mixed flags",
       [](Builder& b, std::uint8_t d) {
         literal_first_block(b).literal_block(0x0200).flagged(0b01100000).byte_distance(d).flag_xored(3);
         b.flag_copy().keep().flag_copy().flag_literal(0x5150).keep().flag_xored(77).flag_literal(0x6160);
         b.keep().flag_xored(5).flag_xored(6);
       }},
      {"sixteen literals", [](Builder& b, std::uint8_t d) { two_blocks_then(b, d).literal_block(0x0300); }},
      {"eight copies", [](Builder& b, std::uint8_t d) { two_blocks_then(b, d).eight_copies(); }},
  };
  for (const auto& kind : kinds) {
    for (std::uint8_t d = 1; d <= 16; ++d) {
      Builder b(1, 2);
      kind.before(b, d);
      b.eight_copies().eight_copies();
      expect_decodes(padded(b), (std::string(kind.what) + ", distance " + std::to_string(d)).c_str());
    }
  }
}

// The walk of the decisions alone (what the speed measurements hold the
// decoder against) must end each block where the decoder does, or it would
// measure another chain.
TEST(SecondStage, DecisionWalkEndsWhereTheDecoderDoes) {
  Builder b(1, 2);
  literal_first_block(b);
  for (unsigned i = 0; i < 300; ++i) {
    if (i % 7 == 3) {
      b.eight_copies();
      continue;
    }
    if (i % 11 == 5) {
      b.literal_block(static_cast<std::uint16_t>(i));
      continue;
    }
    const auto flags = static_cast<std::uint8_t>(i % 5 == 0 ? 0xFF : i * 37);
    b.flagged(flags);
    for (int u = 0; u < 8; ++u) {
      if (u % 2 == 0) {
        const unsigned pick = (i + u) % 3;
        if (pick == 0)
          b.keep();
        else if (pick == 1)
          b.byte_distance(static_cast<std::uint8_t>(1 + (i + u) % 9));
        else
          b.word_distance(static_cast<std::uint16_t>(1 + (i + u) % 14));
      }
      if (flags >> (7 - u) & 1)
        b.flag_copy();
      else if ((i + u) % 2)
        b.flag_literal(static_cast<std::uint16_t>(i * u));
      else
        b.flag_xored(static_cast<std::uint8_t>(i + u));
    }
  }
  padded(b);
  expect_decodes(b, "mixed blocks");

  const Bytes stream = b.stream();
  SecondStage walked, decoded;
  Bytes out(b.size()), head(16);
  ASSERT_TRUE(walked.open(stream, out.size(), nullptr) && walked.first_block(head.data()));
  ASSERT_TRUE(decoded.open(stream, out.size(), nullptr) && decoded.first_block(out.data()));
  const std::int64_t blocks = walked.walk_blocks(b.size() / 16 - 1);
  EXPECT_GT(blocks, 300);  // all but the padding's last few
  ASSERT_TRUE(decoded.later_blocks(blocks));
  EXPECT_EQ(walked.state().bit, decoded.state().bit);
  EXPECT_EQ(walked.state().bytes, decoded.state().bytes);
  EXPECT_EQ(walked.state().words, decoded.state().words);
  EXPECT_EQ(walked.state().unit, decoded.state().unit);
}

TEST(SecondStage, SizeRefusals) {
  Bytes small = kExample;
  small[0] = 15;
  EXPECT_EQ(decode(small, 35).fault.code, Error::size_below_block);
  EXPECT_EQ(decode(kExample, 34).fault.code, Error::output_too_small);
  Bytes huge = kExample;
  huge[3] = 0xFF;
  EXPECT_EQ(decode(huge, 35).fault.code, Error::limit_exceeded);
  EXPECT_EQ(second_stage_output_bound(Bytes(11, 0)), 0u);  // no head, so nothing to decode
}

// The output bound is the most a stream's bits could decode to. The densest
// stream, a first block of kept copies, then blocks of eight copies (the
// cheapest later block: two bits), then 15 trailing bytes, decodes within it;
// the bound exceeds that stream by one block for every two bits that its
// later blocks do not spend (the first block's and the last byte's spare ones).
TEST(SecondStage, OutputBoundHoldsTheDensestStream) {
  for (const int later_blocks : {0, 1, 3, 4, 5, 12, 1000}) {
    SCOPED_TRACE(later_blocks);
    Builder densest(1, 2);
    for (int g = 0; g < 3; ++g) densest.keep().copy().copy();
    for (int b = 0; b < later_blocks; ++b) densest.eight_copies();
    densest.trailing(Bytes(15, 7));
    expect_decodes(densest, "densest");
    const Bytes stream = densest.stream();
    const std::uint64_t unspent_bits = 8 * densest.bit_bytes() - 2 * static_cast<std::uint64_t>(later_blocks);
    EXPECT_EQ(second_stage_output_bound(stream), densest.size() + 16 * (unspent_bits / 2));
  }
}

}  // namespace
