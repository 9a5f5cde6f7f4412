// SPDX-License-Identifier: MIT
// The header parser: an accepted record agrees with the header bytes field by
// field; a rejected one says why, and after a bad magic or colour type is all zero.
#include <cstring>

#include "frame/frame_decode.h"
#include "fuzz_support.h"
#include "header/decoder_info.h"

namespace {

// Low byte first: 0x34 then 0x12 gives 0x1234. The result lies in 0 to 65535, and the caller must
// know that `at + 1` is inside the buffer.
std::int32_t u16_at(const std::uint8_t* p, std::size_t at) { return p[at] | p[at + 1] << 8; }

// Call this only for an input the parser accepted: bytes 0 to 9 are read before `size` is compared
// with anything. Later bytes are read only where the header length, checked against `size` first,
// covers them.
void check_accepted(const std::uint8_t* b, std::size_t size, const KVZns::DecoderInfo& info) {
  const KVZns::ImageInfo& image = info.Image;
  const bool animated = (b[4] & 0x80) != 0;
  KVZ_REQUIRE(b[0] == 'K' && b[1] == 'V' && b[3] <= 7);
  KVZ_REQUIRE(image.ColorType == b[3]);
  KVZ_REQUIRE(image.BitsPerPixel == (b[3] == 0 ? 16 : b[3] <= 4 ? 24 : 32));
  KVZ_REQUIRE(image.HasAlpha == (b[3] >= 3 ? 1 : 0));
  KVZ_REQUIRE(image.Width == u16_at(b, 6) && image.Width > 0);
  KVZ_REQUIRE(image.Height == u16_at(b, 8) && image.Height > 0);
  // The animation bit outranks alpha: colour type 3 with bit 7 of byte 4 set has 24 bytes, not 16.
  KVZ_REQUIRE(info.HeaderSize == (animated ? 24 : image.HasAlpha ? 16 : 12));
  KVZ_REQUIRE(size >= static_cast<std::size_t>(info.HeaderSize));
  std::int32_t alpha_offset = 0;
  // An animated header without alpha also gets here, since its 24 bytes include the offset field;
  // a 12-byte header must report 0.
  if (info.HeaderSize >= 16) std::memcpy(&alpha_offset, b + 12, 4);  // little-endian host
  KVZ_REQUIRE(info.AlphaPlaneOffset == alpha_offset);
  KVZ_REQUIRE(info.IsAnimated == (animated ? 1 : 0) && info.AnimationBit == info.IsAnimated);
  KVZ_REQUIRE(info.IsRaw == ((b[4] >> 5) & 1) && info.Byte4Bit6 == ((b[4] >> 6) & 1));
  KVZ_REQUIRE(info.Byte4Bits0to4 == (b[4] & 31) && info.Byte5Bits0to2 == (b[5] & 7));
  KVZ_REQUIRE(info.FrameCount == (animated ? u16_at(b, 16) : 1));
  KVZ_REQUIRE(info.AnimWord18 == (animated ? u16_at(b, 18) : 1));
  KVZ_REQUIRE(info.AnimWord20 == (animated ? u16_at(b, 20) : 0));
  KVZ_REQUIRE(info.AnimByte22 == (animated ? b[22] : 0));
  KVZ_REQUIRE(info.ColorPlaneMode == ((b[5] & 0x40) ? 2 : 1));
  KVZ_REQUIRE(info.AlphaPlaneMode == ((b[5] & 0x20) ? 2 : 1));

  const KVZns::VersionInfo& v = info.Version;
  const bool multi = info.FrameCount > 1;
  KVZ_REQUIRE(v.IsMultiFrame == (multi ? 1 : 0) && v.Version == 7);
  // This size follows the frame count, not the animation bit: an animated header of colour type 1
  // with one frame gives 12 here while HeaderSize is 24.
  KVZ_REQUIRE(v.VersionHeaderSize == (multi ? 24 : b[3] > 2 ? 16 : 12));
  KVZ_REQUIRE(v.Byte5Bit7 == (b[5] >> 7) && v.Byte4Bits0to4 == (b[4] & 31));
  KVZ_REQUIRE(v.Reserved4 == 0 && v.Reserved5 == 0 && v.Reserved8 == 0 && v.Reserved9 == 2);

  // What the frame checks say of an accepted header is consistent with it.
  kvz::detail::DecodeContext context{{kvz_fuzz::kMaxAllocation}, 0, {}};
  const bool checked = kvz::detail::check_frame({b, size}, info, &context);
  // Widened before multiplying, because 65535 x 65535 x 4 is 17179344900, past 32 bits. The size
  // must hold even when the frame checks refuse.
  KVZ_REQUIRE(kvz::detail::frame_output_size(info) ==
              std::int64_t{image.Width} * image.Height * (image.BitsPerPixel / 8));
  if (!checked) kvz_fuzz::require_reason(context.fault);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KVZns::DecoderInfo info;
  std::memset(&info, 0x5A, sizeof info);  // the parser must fill every field
  kvz::detail::Fault fault;
  const std::int32_t accepted = kvz::detail::TevraDecCommon_QGetDecoderInfo({data, size}, info, &fault);
  if (accepted == 1) {
    KVZ_REQUIRE(fault.code == kvz::Error::ok);
    check_accepted(data, size, info);
    return 0;
  }
  KVZ_REQUIRE(accepted == 0);
  kvz_fuzz::require_reason(fault);
  // The 0x5A fill makes this prove that the parser itself cleared the record. Other refusals leave
  // its contents unchecked.
  if (fault.code == kvz::Error::bad_magic || fault.code == kvz::Error::unsupported_color_type) {
    static const KVZns::DecoderInfo zero{};
    KVZ_REQUIRE(std::memcmp(&info, &zero, sizeof info) == 0);
  }
  return 0;
}
