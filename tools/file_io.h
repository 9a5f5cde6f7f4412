// SPDX-License-Identifier: MIT
// Whole-file input and output for the kvz tool; "-" stands for stdin or stdout.
// A file is written under a temporary name in its folder and renamed to its
// own name only when complete, so that an interruption, a full disk or an
// error never leaves part of an output, nor loses the file it replaces.
// Names are UTF-8 on every system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// An output that exists, which is replaced only when asked (-f).
class OutputExists : public PathError {
 public:
  explicit OutputExists(std::string path) : PathError(std::move(path), "exists (use -f to overwrite)") {}
};

// All bytes of a file, or of stdin for "-". Throws PathError with the
// system's reason, or when there are more than `max_bytes` (the memory limit):
// a regular file is refused by its size before any of it is read, a stream
// once it has given max_bytes + 1. Before each piece of memory for the bytes
// is taken, `take` (when given) is asked for its size, at most max_bytes in
// all; when it says no, the input is refused as too large.
std::vector<std::uint8_t> read_input(const std::string& path, std::uint64_t max_bytes,
                                     const std::function<bool(std::uint64_t)>& take = {});

// Where `path` leads through its chain of symbolic links: the name that a
// file made for it takes when the chain ends at no file; `path` itself when
// it is no link. Throws PathError for more links than the system follows.
std::filesystem::path link_end(const std::string& path);

// Throws OutputExists when writing `path` would replace an existing file (or a
// link) and `overwrite` is false; PathError, or when `path` is a folder. Devices and
// pipes are written to, never replaced.
void check_output(const std::string& path, bool overwrite);

// Writes `bytes` to stdout for "-"; to a device or pipe as it stands; else to
// a new file in the folder of `path` (made when missing), flushed to disk, then
// renamed to `path`, replacing it only with `overwrite` (else throws
// OutputExists, also when the file appeared meanwhile). A link is never
// replaced: the file it points at is, or for a link that points at no file
// (with `overwrite`), a new one is made there when that folder exists, else
// the link is refused. A replaced file's permissions carry over. Throws
// PathError with the system's reason, having removed the new file.
void write_output(const std::string& path, std::span<const std::uint8_t> bytes, bool overwrite);

// Which file `path` names ("-": stdin): the same for each of its names (a
// link, another spelling of its path), and none when there is no such file.
std::optional<std::string> file_identity(const std::string& path);

// Why the folder `folder` cannot be written to, as the system says; none
// when it can.
std::optional<std::string> why_unwritable(const std::string& folder);

// A path from the tool's UTF-8 name for it, and back.
std::filesystem::path path_of(const std::string& name);
std::string name_of(const std::filesystem::path& path);

// The command line in UTF-8 (Windows gives it in UTF-16; its narrow form
// loses what the code page lacks), and the standard streams set to carry
// bytes as they are. Called once, in main, before anything is read or written.
std::vector<std::string> start_command_line(int argc, char** argv);

// Whether a progress bar is on the last line of stderr now: an interrupt
// erases it, so that the shell's prompt starts on a clean line.
void mark_progress_line(bool shown);

// From the call on, SIGINT, SIGTERM and SIGHUP (unless ignored), or on
// Windows Ctrl-C, Ctrl-Break and the console closing, remove every temporary
// file of write_output before ending the process as the signal would; and
// SIGXFSZ is ignored, so that a write past the file-size limit fails (EFBIG)
// as any failed write does. Called once, in main.
void handle_signals();

}  // namespace kvz::tool
