// The files that the command line names: files as given, and the .kv (or
// .png) files of folders (with `recursive`, of their subfolders too).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "report.h"

namespace kvz::tool {

struct Input {
  std::string path;             // as given or found; "-" for stdin
  std::filesystem::path name;   // its place under an output folder: the file name, or the path below the folder searched
};

struct InputList {
  std::vector<Input> files;
  std::vector<Failure> failures;  // entries of folders that could not be read, each by its path
  bool from_folder = false;       // some argument was a folder
};

// Folders contribute their regular files, or links to them, whose extension
// is `extension` (any case), in path order; with `recursive`, so do their
// subfolders, though not through links. Throws UsageError when "-" is not
// the only argument.
InputList expand_inputs(const std::vector<std::string>& args, bool recursive, const std::string& extension = ".kv");

}  // namespace kvz::tool
