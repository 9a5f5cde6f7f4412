#include "inputs.h"

#include <algorithm>
#include <cctype>

#include "file_io.h"

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

bool has_extension(const fs::path& path, const std::vector<std::string>& extensions) {
  return std::find(extensions.begin(), extensions.end(), lower_extension(path)) != extensions.end();
}

template <typename Iterator>
void search(const std::string& folder, const std::vector<std::string>& extension, std::vector<Input>& found) {
  for (const fs::directory_entry& entry : Iterator(folder)) {
    if (entry.is_regular_file() && has_extension(entry.path(), extension)) {
      found.push_back({entry.path().string(), entry.path().lexically_relative(folder)});
    }
  }
}

}  // namespace

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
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
    if (!fs::is_directory(arg, ec)) {
      list.files.push_back({arg, fs::path(arg).filename()});
      continue;
    }
    list.from_folder = true;
    std::vector<Input> found;
    try {
      if (recursive) {
        search<fs::recursive_directory_iterator>(arg, extension, found);
      } else {
        search<fs::directory_iterator>(arg, extension, found);
      }
    } catch (const fs::filesystem_error& e) {
      list.failures.push_back({e.path1().empty() ? arg : e.path1().string(), e.code().message()});
    }
    std::sort(found.begin(), found.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
    list.files.insert(list.files.end(), found.begin(), found.end());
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
    const std::size_t below = expand_inputs(args, true, extensions).files.size();
    if (below != 0) hint = "; subfolders hold " + std::to_string(below) + ", which -r takes";
  }
  throw PathError(folders, "no " + names + " files found" + hint);
}

}  // namespace kvz::tool
