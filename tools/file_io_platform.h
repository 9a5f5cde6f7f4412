// SPDX-License-Identifier: MIT
// What file_io.cpp asks of the system, built by file_io_posix.cpp or
// file_io_windows.cpp: open files and standard streams, the temporary file
// that becomes an output, and a file's identity. Every failure throws
// PathError with the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace kvz::tool::platform {

// A file this opened (closed again), or a standard stream.
class OpenFile {
 public:
  // `path` for reading; "-" for stdin.
  static OpenFile input(const std::string& path);
  // A device or pipe at `path` to write to as it stands; "-" for stdout.
  static OpenFile output(const std::string& path);
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile(OpenFile&& other) noexcept;
  ~OpenFile();

  // A regular file's size; none for a device, pipe or terminal.
  std::optional<std::uint64_t> regular_size() const;
  // Reads into `into`: how many bytes came, 0 at the end.
  std::size_t read(std::span<std::uint8_t> into);
  void write(std::span<const std::uint8_t> bytes);

 private:
  OpenFile(std::intptr_t handle, bool owned, std::string path)
      : handle_(handle), owned_(owned), path_(std::move(path)) {}
  std::intptr_t handle_;  // a descriptor, or a HANDLE
  bool owned_;
  std::string path_;
};

// A new, empty file in `folder` under a name of its own (starting ".kvz-"
// and naming the process), removed again unless it is committed, and on
// interruption (handle_signals). `path` is the output's name
// for messages.
class TemporaryFile {
 public:
  TemporaryFile(const std::filesystem::path& folder, const std::string& path);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  void write(std::span<const std::uint8_t> bytes);
  // Flushed to disk and given the name `target`: in place of the file there
  // (whose permissions it takes) when `replaces`; else only while no other
  // file has that name, which throws OutputExists with `overwrite` false.
  void commit(const std::filesystem::path& target, bool replaces, bool overwrite);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Throws OutputExists: `path` exists, and -f was not given.
[[noreturn]] void exists_already(const std::string& path);

}  // namespace kvz::tool::platform
