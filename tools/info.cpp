#include "info.h"

#include <cstdio>

#include "file_io.h"
#include "inputs.h"
#include "report.h"

namespace kvz::tool {

int run_info(const std::vector<std::string>& inputs, bool recursive, bool json, const kvz::Limits& limits) {
  const InputList list = expand_inputs(inputs, recursive);
  Reporter reporter(list.files.size() + list.failures.size(), false);
  for (const Failure& failure : list.failures) reporter.fail(failure);
  for (const Input& in : list.files) {
    try {
      kvz::Header header;
      check(kvz::probe(read_input(in.path, limits.max_memory_bytes), header, limits));
      std::puts((json ? info_json(in.path, header) : info_line(in.path, header)).c_str());
      reporter.succeed(0);
    } catch (const std::exception& e) {
      reporter.fail(failure_of(in.path, e));
    }
  }
  return reporter.failures() == 0 ? 0 : 1;
}

}  // namespace kvz::tool
