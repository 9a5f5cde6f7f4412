// SPDX-License-Identifier: MIT
// kvz::explain: the frame decoded as decode() does it, with a tally that the
// stages tell each item, and the parts of the file it found settled into an
// account of every byte.
#include "kvz/anatomy.h"

#include <algorithm>
#include <new>
#include <utility>

#include "codec/inspect.h"
#include "frame/frame_decode.h"
#include "frame/plane_dispatch.h"
#include "host/frame_probe.h"

namespace kvz {
namespace {

using kvz::detail::DecodeContext;
using kvz::detail::Extent;
using kvz::detail::Region;
using kvz::detail::Tally;

// Decodes a container while a Tally records which bytes each stage used, then turns that record
// into an Anatomy. explain parses the header, checks the frame, sizes the tally's memory with
// room_for and checks the frame again with that memory counted. It then decodes with the tally
// attached through the DecodeContext. Refused or not, the result goes through describe, which
// gathers the extents and has settle turn them into ordered pieces without overlap, so that the
// account adds up to the file's size.
const char* plane_name(Region region) {
  switch (region) {
    case Region::colour_plane: return "colour plane";
    case Region::alpha_plane: return "alpha plane";
    case Region::frame_data: return "frame data";
    default: return "plane";
  }
}

// The tally's room for the frame's coded planes: the costs of plane mode 2's
// work memory, and the dictionary entries that a plane's stream can hold.
struct Room {
  std::uint64_t units = 0, entries = 0;
};

// Walks the planes that will be decoded and keeps the largest need of any one, not the sum. A
// frame of fixed length has no coded planes and needs no room; the raw colour plane of a two-plane
// frame is left out too.
Room room_for(std::span<const std::uint8_t> src, const KVZns::DecoderInfo& info) {
  Room room;
  const auto size = static_cast<std::int64_t>(src.size());
  const auto add = [&](std::int64_t at, std::int32_t mode) {
    // The alpha offset comes straight from the header, so the start can lie before or past the
    // file. Such a plane adds no room, and subspan is never called out of range.
    if (at < 0 || at >= size) return;
    const auto stream = src.subspan(static_cast<std::size_t>(at));
    if (mode == 2) {
      const std::uint64_t work = kvz::detail::plane_work_bytes(stream, 2);
      // Work memory of 1000 bytes gives 501 units and 250 entries.
      room.units = std::max(room.units, work / 2 + 1);
      room.entries = std::max(room.entries, work / 4);
    } else {
      // Without work memory the stream's own length sets the bound: 100 bytes give 25 entries.
      room.entries = std::max<std::uint64_t>(room.entries, stream.size() / 4);
    }
  };
  if (kvz::detail::fixed_frame_end(info) != 0) return room;
  const bool two = kvz::detail::is_two_plane(info);
  if (info.IsRaw != 1 || !two) add(info.HeaderSize, info.ColorPlaneMode);
  // The alpha offset counts from the end of the header, and the sum is made in 64 bits so that a
  // large offset cannot overflow it.
  if (two) add(std::int64_t{info.HeaderSize} + info.AlphaPlaneOffset, info.AlphaPlaneMode);
  return room;
}

// A piece of the account, and the plane it belongs to (-1 for none).
struct Piece {
  AccountPart part;
  std::ptrdiff_t plane = -1;
};

// Each extent takes the bytes that no earlier one took; what none takes is
// unused up to the last byte taken, and trailing (or not reached, after a
// refusal) past it.
std::vector<Piece> settle(const std::vector<Extent>& extents, const std::vector<std::string>& names,
                          const std::vector<std::ptrdiff_t>& planes, std::uint64_t file_bytes, bool complete) {
  std::vector<std::pair<std::int64_t, std::int64_t>> taken;
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    // What is left of this extent, cut down by each range already taken. With 15 to 20 taken, an
    // extent of 10 to 30 leaves 10 to 15 and 20 to 30, and each becomes a piece with the same
    // name.
    std::vector<std::pair<std::int64_t, std::int64_t>> left = {{extents[i].begin, extents[i].end}};
    for (const auto& [b, e] : taken) {
      std::vector<std::pair<std::int64_t, std::int64_t>> next;
      for (const auto& [lb, le] : left) {
        if (le <= b || lb >= e) {
          next.emplace_back(lb, le);
          continue;
        }
        // Both tests can hold, when the taken range lies inside this one; neither holds when it
        // covers this one, which then disappears.
        if (lb < b) next.emplace_back(lb, b);
        if (le > e) next.emplace_back(e, le);
      }
      left = std::move(next);
    }
    for (const auto& [b, e] : left) {
      if (e <= b) continue;
      taken.emplace_back(b, e);
      pieces.push_back({{names[i], static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(e - b)}, planes[i]});
    }
  }
  // The pieces do not overlap, so their offsets alone put them in file order.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.part.offset < b.part.offset; });
  std::vector<Piece> account;
  std::uint64_t at = 0;
  for (const Piece& p : pieces) {
    // With a header of 0 to 12, a piece of 20 to 50 and a file of 60 bytes, this adds 12 to 20 as
    // unused, and the last step adds 50 to 60.
    if (p.part.offset > at) account.push_back({{"unused", at, p.part.offset - at}});
    account.push_back(p);
    at = p.part.offset + p.part.bytes;
  }
  if (file_bytes > at) account.push_back({{complete ? "trailing bytes" : "not reached", at, file_bytes - at}});
  return account;
}

// Builds extents, names and planes in step, since settle matches them by index. The header goes in
// first and so keeps its bytes when a plane's extent overlaps it. A null tally leaves an account
// of the header and the rest.
void describe(Anatomy& anatomy, Tally* tally, const Status& status) {
  std::vector<Extent> extents;
  std::vector<std::string> names;
  std::vector<std::ptrdiff_t> planes;
  if (anatomy.header_read) {
    extents.push_back(
        {Region::container, "header", 0,
         std::min<std::int64_t>(anatomy.header.info.HeaderSize, static_cast<std::int64_t>(anatomy.file_bytes))});
    names.emplace_back("header");
    planes.push_back(-1);
  }
  if (tally != nullptr) {
    // Moves the plane list out, so the tally's planes are not to be used after this call. Plane i
    // belongs to region i, which the names and the indices below depend on.
    anatomy.planes = std::move(tally->planes());
    for (std::size_t i = 0; i < anatomy.planes.size(); ++i) anatomy.planes[i].name = plane_name(tally->regions()[i]);
    for (const Extent& e : tally->extents()) {
      extents.push_back(e);
      const auto plane = std::find(tally->regions().begin(), tally->regions().end(), e.region);
      planes.push_back(plane - tally->regions().begin());
      names.push_back(std::string(plane_name(e.region)) + ": " + e.part);
    }
    anatomy.tiles_across = tally->tiles_across();
    anatomy.tiles_down = tally->tiles_down();
    anatomy.tile_bits = tally->tile_bits();
  }
  const std::vector<Piece> pieces = settle(extents, names, planes, anatomy.file_bytes, status.ok());
  for (const Piece& p : pieces) {
    // Counted from the settled pieces and not from the raw extents, so a byte that two extents
    // claim is charged once.
    if (p.plane >= 0) anatomy.planes[static_cast<std::size_t>(p.plane)].file_bytes += p.part.bytes;
    anatomy.account.push_back(p.part);
  }
  const double pixels = static_cast<double>(anatomy.header.width()) * anatomy.header.height();
  if (pixels > 0) {
    // Counts the whole file, header included: 1000 bytes for 100 x 100 pixels are 0.8 bits per
    // pixel. The planes' figures below count only their own bytes.
    anatomy.bits_per_pixel = 8.0 * static_cast<double>(anatomy.file_bytes) / pixels;
    for (PlaneAnatomy& p : anatomy.planes) p.bits_per_pixel = 8.0 * static_cast<double>(p.file_bytes) / pixels;
  }
  anatomy.status = status;
}

Status out_of_memory(std::uint64_t bytes) {
  return kvz::detail::status_of(
      kvz::detail::Fault{Error::out_of_memory, Region::container, -1, false, static_cast<std::int64_t>(bytes)});
}

}  // namespace

// Fills the anatomy on refusal as well as on success, so a caller can look at a damaged container
// as far as it was understood. The decoded pixels are dropped on return.
Status explain(std::span<const std::uint8_t> container, Anatomy& anatomy, const Limits& limits) {
  anatomy = Anatomy{};
  anatomy.file_bytes = container.size();
  DecodeContext context{limits, 0, {}};
  KVZns::DecoderInfo info;
  // The header, then the checks that decode() makes before it allocates.
  if (container.empty()) {
    kvz::detail::refuse(&context.fault, Error::empty_input, 0);
  } else if (kvz::detail::parse_header(container, info, &context.fault)) {
    anatomy.header_read = true;
    anatomy.header = Header{info, static_cast<std::uint64_t>(kvz::detail::fixed_frame_end(info))};
  }
  if (!anatomy.header_read || !kvz::detail::check_frame(container, info, &context)) {
    const Status status = kvz::detail::status_of(context.fault);
    describe(anatomy, nullptr, status);
    return status;
  }
  // Once more with the tally's room held beside the frame.
  const Room room = room_for(container, info);
  // The tally's memory is entered as held before the second check, so that the check sees it as
  // well as the frame's.
  context.held = Tally::reserved_bytes(info.Image.Width, info.Image.Height, room.units, room.entries);
  Tally tally(container, info.Image.Width, info.Image.Height);
  std::vector<std::uint8_t> pixels;
  Status status;
  if (!kvz::detail::check_frame(container, info, &context)) {
    status = kvz::detail::status_of(context.fault);
  } else {
    try {
      // Both allocations are made ahead of decoding, and a failure of either becomes an
      // out_of_memory status that names the combined size.
      tally.reserve(room.units, room.entries);
      pixels.resize(anatomy.header.decoded_size());
    } catch (const std::bad_alloc&) {
      status = out_of_memory(context.held + anatomy.header.decoded_size());
      describe(anatomy, nullptr, status);
      return status;
    }
    context.tally = &tally;
    // A refusal here does not return early: the tally holds what was decoded up to that point, and
    // describe marks the end of the file as not reached.
    if (!kvz::detail::decode_frame(container, pixels, info, &context)) {
      status = kvz::detail::status_of(context.fault);
    }
  }
  describe(anatomy, &tally, status);
  return status;
}

}  // namespace kvz
