// SPDX-License-Identifier: MIT
// What the tool's input and output do on every system; file_io_posix.cpp
// and file_io_windows.cpp do the system's part.
#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "file_io_platform.h"

namespace kvz::tool {
namespace fs = std::filesystem;

void platform::exists_already(const std::string& path) { throw OutputExists(path); }

fs::path path_of(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

std::string name_of(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

fs::path link_end(const std::string& path) {
  fs::path at = path_of(path);
  std::error_code ec;
  // As many links as the system follows in one path before it gives up; a
  // link that cannot be read ends the chain, and writing there says why.
  for (int links = 0; fs::is_symlink(fs::symlink_status(at, ec)); ++links) {
    if (links == 40) throw PathError(path, std::generic_category().message(ELOOP));
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) break;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at;
}

std::vector<std::uint8_t> read_input(const std::string& path, std::uint64_t max_bytes,
                                     const std::function<bool(std::uint64_t)>& take) {
  platform::OpenFile file = platform::OpenFile::input(path);
  const std::optional<std::uint64_t> size = file.regular_size();
  const auto refuse = [&] {
    throw PathError(path, "larger than " + std::to_string(max_bytes) + " bytes, the memory limit");
  };
  if (size && *size > max_bytes) refuse();
  // One byte more than a regular file holds, to see its end in the first
  // read; for a stream, room for one byte past the limit, reserved (the pages
  // are taken as they fill) so that the buffer is never copied.
  const std::uint64_t cap = max_bytes + 1;
  const bool regular = size.has_value();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(regular ? static_cast<std::size_t>(*size) + 1 : cap);
  std::size_t used = 0;
  std::uint64_t asked = 0;
  for (;;) {
    if (used == bytes.size()) {
      // A file longer than its size said (it grew, or it is of /proc).
      if (used == bytes.capacity()) bytes.reserve(std::min<std::uint64_t>(2 * used, cap));
      // A stream's last piece is taken whole, though it may not fill: small
      // pieces, so that a short stream takes little more than its bytes.
      const std::uint64_t piece = regular ? 1 << 20 : 1 << 16;
      const std::uint64_t more = std::min<std::uint64_t>(used + piece, bytes.capacity());
      // The byte past a regular file's size, or past the limit, is there only
      // to see whether the input goes on: it is not asked for.
      const std::uint64_t counted = std::min(regular && more == *size + 1 ? *size : more, max_bytes);
      if (take && counted > asked && !take(counted - asked)) refuse();
      asked = std::max(asked, counted);
      bytes.resize(more);
    }
    const std::size_t got = file.read(std::span(bytes).subspan(used));
    if (got == 0) break;
    used += got;
    if (used > max_bytes) refuse();
  }
  bytes.resize(used);
  return bytes;
}

void check_output(const std::string& path, bool overwrite) {
  std::error_code ec;
  const fs::path at = path_of(path);
  if (!fs::exists(fs::symlink_status(at, ec))) return;
  const fs::file_status target = fs::status(at, ec);
  if (fs::is_directory(target)) throw PathError(path, "is a folder");
  if (fs::exists(target) && !fs::is_regular_file(target)) return;
  if (!overwrite) platform::exists_already(path);
}

void write_output(const std::string& path, std::span<const std::uint8_t> bytes, bool overwrite) {
  if (path == "-") return platform::OpenFile::output(path).write(bytes);
  check_output(path, overwrite);
  std::error_code ec;
  const fs::path at = path_of(path);
  const fs::file_status target = fs::status(at, ec);
  const bool replaces = fs::is_regular_file(target);
  if (fs::exists(target) && !replaces) return platform::OpenFile::output(path).write(bytes);
  // A link is followed, so that it goes on pointing at the file; one that
  // points at no file yet gets one made where it points.
  const bool dangling = !replaces && fs::is_symlink(fs::symlink_status(at, ec));
  const fs::path final_path = replaces ? fs::canonical(at, ec) : dangling ? link_end(path) : at;
  if (replaces && ec) throw PathError(path, ec.message());
  const fs::path folder = final_path.parent_path();
  if (dangling && !fs::is_directory(folder.empty() ? fs::path(".") : folder, ec)) {
    throw PathError(path, "is a link to " + name_of(final_path) + ", whose folder does not exist");
  }
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw PathError(name_of(folder), ec.message());
  }

  platform::TemporaryFile temporary(folder.empty() ? fs::path(".") : folder, path);
  temporary.write(bytes);
  temporary.commit(final_path, replaces, overwrite);
}

}  // namespace kvz::tool
