#include "info.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "file_io.h"
#include "inputs.h"
#include "report.h"

namespace kvz::tool {

std::string info_line(const std::string& path, const kvz::Header& header) {
  const KVZns::DecoderInfo& d = header.info;
  std::ostringstream line;
  line << path << ": " << d.Image.Width << "x" << d.Image.Height << ", colour type " << d.Image.ColorType << " ("
       << d.Image.BitsPerPixel << " bits per pixel), header " << d.HeaderSize << " bytes, plane modes "
       << d.ColorPlaneMode << "/" << d.AlphaPlaneMode << " (colour/alpha), raw " << d.IsRaw << ", animated "
       << d.IsAnimated;
  if (d.IsAnimated) line << " (" << d.FrameCount << " frames)";
  line << ", " << header.decoded_size << " decoded bytes";
  return line.str();
}

std::string info_json(const std::string& path, const kvz::Header& header) {
  const KVZns::DecoderInfo& d = header.info;
  const KVZns::VersionInfo& v = d.Version;
  const nlohmann::ordered_json version = {
      {"VersionHeaderSize", v.VersionHeaderSize}, {"Version", v.Version},     {"IsMultiFrame", v.IsMultiFrame},
      {"Reserved4", v.Reserved4},                 {"Reserved5", v.Reserved5}, {"Byte5Bit7", v.Byte5Bit7},
      {"Byte4Bits0to4", v.Byte4Bits0to4},         {"Reserved8", v.Reserved8}, {"Reserved9", v.Reserved9},
  };
  const nlohmann::ordered_json object = {
      {"file", path},
      {"Width", d.Image.Width},
      {"Height", d.Image.Height},
      {"BitsPerPixel", d.Image.BitsPerPixel},
      {"HasAlpha", d.Image.HasAlpha},
      {"ColorType", d.Image.ColorType},
      {"HeaderSize", d.HeaderSize},
      {"AlphaPlaneOffset", d.AlphaPlaneOffset},
      {"IsAnimated", d.IsAnimated},
      {"IsRaw", d.IsRaw},
      {"Byte4Bit6", d.Byte4Bit6},
      {"AnimationBit", d.AnimationBit},
      {"Byte4Bits0to4", d.Byte4Bits0to4},
      {"FrameCount", d.FrameCount},
      {"AnimWord18", d.AnimWord18},
      {"AnimWord20", d.AnimWord20},
      {"AnimByte22", d.AnimByte22},
      {"Byte5Bits0to2", d.Byte5Bits0to2},
      {"VersionInfo", version},
      {"ColorPlaneMode", d.ColorPlaneMode},
      {"AlphaPlaneMode", d.AlphaPlaneMode},
      {"decoded_size", header.decoded_size},
  };
  // Replace, not throw, on a file name that is not valid UTF-8.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run_info(const std::vector<std::string>& inputs, bool recursive, bool json, const kvz::Limits& limits) {
  const InputList list = expand_inputs(inputs, recursive);
  Reporter reporter(list.files.size() + list.failures.size(), false);
  for (const Failure& failure : list.failures) reporter.fail(failure);
  for (const Input& in : list.files) {
    try {
      kvz::Header header;
      check(kvz::probe(read_input(in.path, limits.max_memory_bytes), header, limits));
      std::puts((json ? info_json(in.path, header) : info_line(in.path, header)).c_str());
      reporter.succeed(0);
    } catch (const std::exception& e) {
      reporter.fail(failure_of(in.path, e));
    }
  }
  return reporter.failures() == 0 ? 0 : 1;
}

}  // namespace kvz::tool
