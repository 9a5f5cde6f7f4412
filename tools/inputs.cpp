// SPDX-License-Identifier: MIT
#include "inputs.h"

#include <algorithm>
#include <cctype>

#include "file_io.h"

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

// Turns the command line's arguments into one list of files to work on and one of folder entries
// that could not be read. An argument that is no folder is listed without a check that it exists;
// a folder goes through search, which appends to the same list and passes the original top down,
// so that names stay relative to the argument. require_inputs then turns a list with neither files
// nor failures into an error.
bool has_extension(const fs::path& path, const std::vector<std::string>& extensions) {
  return std::find(extensions.begin(), extensions.end(), lower_extension(path)) != extensions.end();
}

// Adds the files of `folder` with `extension` to `found`, and every entry that
// cannot be read (a link loop, a dangling link, a folder it may not open) to
// `failures` under its own path; with `recursive`, searches subfolders too,
// though not through links, which could lead round in a circle.
void search(const fs::path& folder, const fs::path& top, bool recursive, const std::vector<std::string>& extension,
            InputList& list) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Kept apart from ec, which ends the loop: one unreadable entry is recorded and the search
    // goes on to the next.
    std::error_code entry_ec;
    const fs::file_status status = entry.status(entry_ec);
    if (entry_ec) {
      list.failures.push_back({name_of(entry.path()), entry_ec.message()});
    } else if (fs::is_directory(status)) {
      if (recursive && !entry.is_symlink(entry_ec)) search(entry.path(), top, recursive, extension, list);
    } else if (fs::is_regular_file(status) && has_extension(entry.path(), extension)) {
      list.files.push_back({name_of(entry.path()), entry.path().lexically_relative(top)});
    }
  }
  // Set when the folder did not open or reading on failed midway; files found before that stay in
  // the list.
  if (ec) list.failures.push_back({name_of(folder), ec.message()});
}

}  // namespace

std::string lower_extension(const fs::path& path) {
  std::string ext = name_of(path.extension());
  // Through unsigned char, since tolower is undefined for a negative char other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

InputList expand_inputs(const std::vector<std::string>& args, bool recursive,
                        const std::vector<std::string>& extension) {
  InputList list;
  for (const std::string& arg : args) {
    if (arg == "-") {
      if (args.size() > 1) throw UsageError("\"-\" (stdin) must be the only input");
      list.files.push_back({arg, "stdin"});
      continue;
    }
    std::error_code ec;
    // With an error code this is false for a missing path too, which therefore goes on as a file.
    if (!fs::is_directory(path_of(arg), ec)) {
      list.files.push_back({arg, path_of(arg).filename()});
      continue;
    }
    list.from_folder = true;
    // Where this folder's entries begin, so that the sorts below leave earlier arguments alone:
    // for "b a", b's files stay before a's.
    const auto files = static_cast<std::ptrdiff_t>(list.files.size());
    const auto failures = static_cast<std::ptrdiff_t>(list.failures.size());
    search(path_of(arg), path_of(arg), recursive, extension, list);
    const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
    std::sort(list.files.begin() + files, list.files.end(), by_path);
    std::sort(list.failures.begin() + failures, list.failures.end(), by_path);
  }
  return list;
}

void require_inputs(const InputList& list, const std::vector<std::string>& args, bool recursive,
                    const std::vector<std::string>& extensions) {
  if (!list.files.empty() || !list.failures.empty()) return;
  std::string names;
  for (const std::string& ext : extensions) names += (names.empty() ? "" : " or ") + ext;
  std::string folders;
  for (const std::string& arg : args) folders += (folders.empty() ? "" : ", ") + arg;
  std::string hint;
  if (!recursive) {
    // A second, recursive search just to count, reached when the first found nothing.
    const std::size_t below = expand_inputs(args, true, extensions).files.size();
    if (below != 0) hint = "; subfolders hold " + std::to_string(below) + ", which -r takes";
  }
  throw PathError(folders, "no " + names + " files found" + hint);
}

}  // namespace kvz::tool
