// Whole-file input and output for the kvz tool; "-" stands for stdin or stdout.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvz::tool {

// A failure that concerns `path()`, such as an output that cannot be written,
// rather than the input being converted.
class PathError : public std::runtime_error {
 public:
  PathError(std::string path, const std::string& reason) : std::runtime_error(reason), path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// All bytes of a file, or of stdin for "-". Throws PathError with the system's reason.
std::vector<std::uint8_t> read_input(const std::string& path);

// Writes `bytes` to a file, creating its folders, or to stdout for "-". A file
// that fails half-way is removed. Throws PathError with the system's reason.
void write_output(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace kvz::tool
