// SPDX-License-Identifier: MIT
// Loads a library by the name DllImport gives it, as .NET on Windows does,
// and looks up each entry point the assembly imports.
//   kvz_entry_points LIBRARY ENTRY...
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBRARY ENTRY...\n", argv[0]);
    return 2;
  }
  const HMODULE library = LoadLibraryA(argv[1]);
  if (library == nullptr) {
    std::fprintf(stderr, "%s: cannot be loaded (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  int missing = 0;
  for (int i = 2; i < argc; ++i) {
    if (GetProcAddress(library, argv[i]) == nullptr) {
      std::fprintf(stderr, "%s: no entry point %s\n", argv[1], argv[i]);
      ++missing;
    }
  }
  std::printf("%s: %d of %d entry points found\n", argv[1], argc - 2 - missing, argc - 2);
  return missing == 0 ? 0 : 1;
}
