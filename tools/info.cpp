// SPDX-License-Identifier: MIT
#include "info.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <new>
#include <sstream>

#include "convert.h"
#include "file_io.h"
#include "header_json.h"
#include "inputs.h"
#include "kvz/decoder.h"
#include "report.h"

namespace kvz::tool {

namespace {

using Json = nlohmann::ordered_json;

struct Refusal {
  std::string code;
  std::string stage;
  std::int64_t offset = -1;
};

Refusal refusal_of(const std::exception& error) {
  if (const auto* refused = dynamic_cast<const Refused*>(&error)) {
    const kvz::Status& status = refused->status();
    return {kvz::error_name(status.code()), stage_of(status.code()), status.offset()};
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) return {"out_of_memory", "limits"};
  return {"unreadable", "file"};
}

Json error_json(const Failure& failure, const Refusal& refusal) {
  return {{"code", refusal.code},
          {"stage", refusal.stage},
          {"message", failure.reason},
          {"offset", refusal.offset >= 0 ? Json(refusal.offset) : Json(nullptr)}};
}

// One file's outcome: the text line and the JSON object.
struct Outcome {
  bool ok;
  std::string line;
  Json object;
};

// Runs `inspect` on every input and prints the outcomes as `request.listing`
// asks; `failed` gives the outcome of an input that could not be inspected.
int inspect_all(const InspectRequest& request, const std::function<Outcome(const std::string&)>& inspect,
                const std::function<Outcome(const Failure&, const Refusal&)>& failed) {
  const InputList list = expand_inputs(request.inputs, request.recursive);
  require_inputs(list, request.inputs, request.recursive, {".kv"});
  const bool array = request.listing == Listing::json && (request.inputs.size() > 1 || list.from_folder);
  std::size_t printed = 0, failures = 0;
  const auto print = [&](const Outcome& outcome) {
    failures += outcome.ok ? 0 : 1;
    if (request.listing == Listing::text) {
      if (!outcome.line.empty()) std::puts(outcome.line.c_str());
      return;
    }
    // Replace, not throw, on a file name that is not valid UTF-8.
    const std::string text = outcome.object.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s%s", array ? (printed == 0 ? "[\n" : ",\n") : "", text.c_str());
    if (!array) std::putchar('\n');
    ++printed;
  };
  for (const Failure& failure : list.failures) print(failed(failure, {"unreadable", "file"}));
  for (const Input& in : list.files) {
    try {
      print(inspect(in.path));
    } catch (const std::exception& e) {
      print(failed(failure_of(in.path, e), refusal_of(e)));
    }
  }
  if (array) std::puts(printed == 0 ? "[]" : "\n]");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

}  // namespace

std::string info_line(const std::string& path, const kvz::Header& header) {
  const KVZns::DecoderInfo& d = header.info;
  std::ostringstream line;
  line << path << ": " << d.Image.Width << "x" << d.Image.Height << ", colour type " << d.Image.ColorType << " ("
       << d.Image.BitsPerPixel << " bits per pixel), header " << d.HeaderSize << " bytes, ";
  if (has_alpha_plane(d)) {
    line << "plane modes " << d.ColorPlaneMode << "/" << d.AlphaPlaneMode << " (colour/alpha)";
  } else {
    line << "plane mode " << d.ColorPlaneMode;
  }
  line << ", raw " << (d.IsRaw ? "yes" : "no") << ", animated " << (d.IsAnimated ? "yes" : "no");
  if (d.IsAnimated) line << " (" << d.FrameCount << " frames)";
  line << ", " << header.decoded_size() << " decoded bytes";
  return line.str();
}

int run_info(const InspectRequest& request) {
  return inspect_all(
      request,
      [&request](const std::string& path) {
        kvz::Header header;
        check(kvz::probe(read_input(path, request.limits.max_memory_bytes), header, request.limits));
        return Outcome{true, info_line(path, header), header_json(path, header)};
      },
      [&request](const Failure& failure, const Refusal& refusal) {
        if (request.listing == Listing::text) {
          std::fprintf(stderr, "kvz: %s: %s\n", failure.path.c_str(), failure.reason.c_str());
        }
        return Outcome{false, "", {{"file", failure.path}, {"error", error_json(failure, refusal)}}};
      });
}

int run_check(const InspectRequest& request) {
  kvz::Decoder decoder(request.threads);
  return inspect_all(
      request,
      [&request, &decoder](const std::string& path) {
        const std::vector<std::uint8_t> bytes = read_input(path, request.limits.max_memory_bytes);
        std::ostringstream line;
        Json object = {{"file", path}, {"ok", true}};
        if (request.legacy) {
          kvz::LegacyImage image;
          check_beside(kvz::decode_legacy(bytes, *request.legacy, image, limits_beside(request.limits, bytes.size())),
                       request.limits, bytes.size());
          line << path << ": OK, legacy buffer of " << image.width << "x" << image.height << ", "
               << image.pixels.size() << " decoded bytes";
          object.update(Json{{"width", image.width}, {"height", image.height}, {"colour_type", nullptr},
                             {"decoded_size", image.pixels.size()}, {"trailing_bytes", nullptr}});
        } else {
          kvz::Image image;
          check_beside(decoder.decode(bytes, image, limits_beside(request.limits, bytes.size())), request.limits,
                       bytes.size());
          const KVZns::ImageInfo& info = image.header.info.Image;
          line << path << ": OK, " << info.Width << "x" << info.Height << ", colour type " << info.ColorType << ", "
               << image.pixels.size() << " decoded bytes";
          const std::uint64_t end = image.header.frame_end;
          const std::uint64_t extra = end != 0 && bytes.size() > end ? bytes.size() - end : 0;
          if (extra != 0) line << "; note: " << extra << " bytes after the frame, from byte " << end;
          object.update(Json{{"width", info.Width}, {"height", info.Height}, {"colour_type", info.ColorType},
                             {"decoded_size", image.pixels.size()}, {"trailing_bytes", extra}});
        }
        return Outcome{true, line.str(), object};
      },
      [](const Failure& failure, const Refusal& refusal) {
        std::ostringstream line;
        line << failure.path << ": FAILED, " << refusal.code << " in the " << refusal.stage;
        if (refusal.offset >= 0) line << " at byte " << refusal.offset;
        line << ": " << failure.reason;
        return Outcome{false, line.str(),
                       {{"file", failure.path}, {"ok", false}, {"error", error_json(failure, refusal)}}};
      });
}

}  // namespace kvz::tool
