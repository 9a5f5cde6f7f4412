#include "inputs.h"

#include <algorithm>
#include <cctype>

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

bool has_extension(const fs::path& path, const std::string& extension) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == extension;
}

template <typename Iterator>
void search(const std::string& folder, const std::string& extension, std::vector<Input>& found) {
  for (const fs::directory_entry& entry : Iterator(folder)) {
    if (entry.is_regular_file() && has_extension(entry.path(), extension)) {
      found.push_back({entry.path().string(), entry.path().lexically_relative(folder)});
    }
  }
}

}  // namespace

InputList expand_inputs(const std::vector<std::string>& args, bool recursive, const std::string& extension) {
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

}  // namespace kvz::tool
