// SPDX-License-Identifier: MIT
#include "header_json.h"

namespace kvz::tool {

// By the groups of kvz::Error.
const char* stage_of(kvz::Error code) {
  using kvz::Error;
  // The tests run in ascending order of the enum's values, so each sees just the codes above the
  // bound before it, and their order must match the enum's. unknown_plane_mode is named by itself,
  // so it counts as "container" wherever its value lies.
  if (code <= Error::alpha_offset_outside || code == Error::unknown_plane_mode) return "container";
  if (code <= Error::out_of_memory) return "limits";
  if (code <= Error::unknown_level) return "encoder";
  if (code <= Error::missing_trailing_bytes) return "first stage";
  if (code <= Error::missing_word) return "second stage";
  // Whatever lies above missing_word ends here, so a code appended to the end of the enum is
  // reported under this stage until it gets a test of its own.
  return "legacy stream";
}

using Json = nlohmann::ordered_json;

// Goes by the colour type alone and not by HasAlpha, so an image can report "has_alpha" true while
// its alpha plane fields are null.
bool has_alpha_plane(const KVZns::DecoderInfo& d) { return d.Image.ColorType == 3 || d.Image.ColorType == 4; }

Json header_json(const std::string& path, const kvz::Header& header) {
  const KVZns::DecoderInfo& d = header.info;
  const KVZns::VersionInfo& v = d.Version;
  // Decides just the top-level fields: without an alpha plane those are null, while "record" below
  // still gives the parsed numbers.
  const bool alpha_plane = has_alpha_plane(d);
  // The ordered JSON type keeps keys as they are listed, so moving a line here moves it in the
  // output. Both branches of each ?: are wrapped in Json because they need one common type.
  return {
      {"file", path},
      {"ok", true},
      {"width", d.Image.Width},
      {"height", d.Image.Height},
      {"colour_type", d.Image.ColorType},
      {"bits_per_pixel", d.Image.BitsPerPixel},
      {"has_alpha", d.Image.HasAlpha != 0},
      {"header_size", d.HeaderSize},
      {"animated", d.IsAnimated != 0},
      {"frame_count", d.FrameCount},
      {"raw", d.IsRaw != 0},
      {"plane_modes", {{"colour", d.ColorPlaneMode}, {"alpha", alpha_plane ? Json(d.AlphaPlaneMode) : Json(nullptr)}}},
      {"alpha_plane_offset", alpha_plane ? Json(d.AlphaPlaneOffset) : Json(nullptr)},
      {"decoded_size", header.decoded_size()},
      // Every field of the decoder-info record as it was filled, named after the header bits it comes from.
      {"record",
       {{"width", d.Image.Width},
        {"height", d.Image.Height},
        {"bits_per_pixel", d.Image.BitsPerPixel},
        {"has_alpha", d.Image.HasAlpha != 0},
        {"colour_type", d.Image.ColorType},
        {"header_size", d.HeaderSize},
        {"alpha_plane_offset", d.AlphaPlaneOffset},
        {"is_animated", d.IsAnimated != 0},
        {"is_raw", d.IsRaw != 0},
        {"byte4_bit6", d.Byte4Bit6 != 0},
        {"animation_bit", d.AnimationBit != 0},
        {"byte4_bits0to4", d.Byte4Bits0to4},
        {"frame_count", d.FrameCount},
        {"anim_word18", d.AnimWord18},
        {"anim_word20", d.AnimWord20},
        {"anim_byte22", d.AnimByte22},
        {"byte5_bits0to2", d.Byte5Bits0to2},
        {"version",
         {{"version_header_size", v.VersionHeaderSize},
          {"version", v.Version},
          {"is_multi_frame", v.IsMultiFrame != 0},
          {"reserved4", v.Reserved4},
          {"reserved5", v.Reserved5},
          {"byte5_bit7", v.Byte5Bit7 != 0},
          {"byte4_bits0to4", v.Byte4Bits0to4},
          {"reserved8", v.Reserved8},
          {"reserved9", v.Reserved9}}},
        {"colour_plane_mode", d.ColorPlaneMode},
        {"alpha_plane_mode", d.AlphaPlaneMode}}},
  };
}

}  // namespace kvz::tool
