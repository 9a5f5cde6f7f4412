// SPDX-License-Identifier: MIT
// The files that the command line names: files as given, and the .kv (or
// .png) files of folders (with `recursive`, of their subfolders too).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "report.h"

namespace kvz::tool {

struct Input {
  std::string path;            // as given or found; "-" for stdin
  std::filesystem::path name;  // its place under an output folder: the file name, or the path below the folder searched
};

struct InputList {
  std::vector<Input> files;
  std::vector<Failure> failures;  // entries of folders that could not be read, each by its path
  bool from_folder = false;       // some argument was a folder
};

// The extension of `path` in lower case, with its dot; "" when it has none.
std::string lower_extension(const std::filesystem::path& path);

// Folders contribute their regular files, or links to them, whose extension
// is one of `extensions` (any case), in path order; with `recursive`, so do
// their subfolders, though not through links. Throws UsageError when "-" is
// not the only argument.
InputList expand_inputs(const std::vector<std::string>& args, bool recursive,
                        const std::vector<std::string>& extensions = {".kv"});

// Throws PathError when `list` holds no file and no failure: nothing of
// `extensions` was found, and a hint to use -r when subfolders hold some.
void require_inputs(const InputList& list, const std::vector<std::string>& args, bool recursive,
                    const std::vector<std::string>& extensions);

}  // namespace kvz::tool
