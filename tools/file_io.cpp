// What the tool's input and output do on every system; file_io_posix.cpp
// and file_io_windows.cpp do the system's part.
#include "file_io.h"

#include <algorithm>
#include <system_error>

#include "file_io_platform.h"

namespace kvz::tool {
namespace fs = std::filesystem;

void platform::exists_already(const std::string& path) { throw PathError(path, "exists (use -f to overwrite)"); }

fs::path path_of(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

std::string name_of(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

std::vector<std::uint8_t> read_input(const std::string& path, std::uint64_t max_bytes) {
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
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size ? static_cast<std::size_t>(*size) + 1 : cap);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      // A file longer than its size said (it grew, or it is of /proc).
      if (used == bytes.capacity()) bytes.reserve(std::min<std::uint64_t>(2 * used, cap));
      bytes.resize(std::min<std::uint64_t>(used + (1 << 20), bytes.capacity()));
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
  // A link is followed, so that it goes on pointing at the file.
  const fs::path final_path = replaces ? fs::canonical(at, ec) : at;
  if (replaces && ec) throw PathError(path, ec.message());
  const fs::path folder = final_path.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw PathError(name_of(folder), ec.message());
  }

  platform::TemporaryFile temporary(folder.empty() ? fs::path(".") : folder, path);
  temporary.write(bytes);
  temporary.commit(final_path, replaces, overwrite);
}

}  // namespace kvz::tool
