// SPDX-License-Identifier: MIT
// The Windows side of file_io: handles through the wide (UTF-16) calls, a
// temporary flushed with FlushFileBuffers and put in place by ReplaceFileW
// (which keeps the replaced file's attributes and security) or MoveFileExW
// (which refuses an existing name unless told to replace it), and a console
// control handler that removes the temporaries.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "file_io.h"
#include "file_io_platform.h"

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

// The C library's word for the errors a user meets, so that the messages
// read as on other systems; the system's own text for the rest.
[[noreturn]] void fail(const std::string& path, DWORD error) {
  int code = 0;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: code = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: code = EACCES; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: code = EEXIST; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: code = ENOSPC; break;
    default: break;
  }
  throw PathError(path, code != 0 ? std::generic_category().message(code)
                                  : std::system_category().message(static_cast<int>(error)));
}

std::wstring wide(const std::string& name) { return path_of(name).wstring(); }

// At most this much in one ReadFile or WriteFile, whose counts are 32 bits.
constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;

void write_all(HANDLE handle, std::span<const std::uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto size = static_cast<DWORD>(std::min(bytes.size(), kMostAtOnce));
    if (!WriteFile(handle, bytes.data(), size, &put, nullptr)) fail(path, GetLastError());
    bytes = bytes.subspan(put);
  }
}

// The temporary files that exist now. The control handler runs in a thread
// of its own, so it may wait for the lock like any thread.
std::mutex g_list_lock;
std::vector<const std::wstring*> g_listed;

std::atomic<bool> g_progress_line{false};

BOOL WINAPI remove_temporaries(DWORD) {
  if (g_progress_line.load()) {
    constexpr char kErase[] = "\r\033[K";  // as the progress bar itself erases
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kErase, sizeof kErase - 1, &put, nullptr);
  }
  g_list_lock.lock();  // never let go: no file is made or renamed from here on
  for (const std::wstring* name : g_listed) DeleteFileW(name->c_str());
  return FALSE;  // the system's handler, next, ends the process
}

void take_off_list(const std::wstring* name) { g_listed.erase(std::find(g_listed.begin(), g_listed.end(), name)); }

}  // namespace

namespace platform {

OpenFile OpenFile::input(const std::string& path) {
  if (path == "-") return OpenFile(reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE)), false, path);
  const HANDLE file =
      CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(path, GetLastError());
  return OpenFile(reinterpret_cast<std::intptr_t>(file), true, path);
}

OpenFile OpenFile::output(const std::string& path) {
  if (path == "-") {
    std::fflush(stdout);  // what the C library holds goes first
    return OpenFile(reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)), false, path);
  }
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(path, GetLastError());
  return OpenFile(reinterpret_cast<std::intptr_t>(file), true, path);
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : handle_(other.handle_), owned_(std::exchange(other.owned_, false)), path_(std::move(other.path_)) {}

OpenFile::~OpenFile() {
  if (owned_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<std::uint64_t> OpenFile::regular_size() const {
  const auto file = reinterpret_cast<HANDLE>(handle_);
  if (GetFileType(file) != FILE_TYPE_DISK) return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) fail(path_, GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t OpenFile::read(std::span<std::uint8_t> into) {
  DWORD got = 0;
  const auto size = static_cast<DWORD>(std::min(into.size(), kMostAtOnce));
  if (ReadFile(reinterpret_cast<HANDLE>(handle_), into.data(), size, &got, nullptr)) return got;
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // the writer is done
  fail(path_, error);
}

void OpenFile::write(std::span<const std::uint8_t> bytes) {
  write_all(reinterpret_cast<HANDLE>(handle_), bytes, path_);
}

struct TemporaryFile::State {
  std::wstring name;
  std::string path;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool listed = false;
};

TemporaryFile::TemporaryFile(const fs::path& folder, const std::string& path) : state_(std::make_unique<State>()) {
  static std::atomic<unsigned> counter{0};
  State& s = *state_;
  s.path = path;
  const std::lock_guard lock(g_list_lock);
  do {
    s.name = (folder / (".kvz-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) + ".tmp"))
                 .wstring();
    // Shared for deletion, so that the control handler can remove it while it is open.
    s.file = CreateFileW(s.name.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  } while (s.file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS);
  if (s.file == INVALID_HANDLE_VALUE) fail(path, GetLastError());
  g_listed.push_back(&s.name);
  s.listed = true;
}

TemporaryFile::~TemporaryFile() {
  State& s = *state_;
  if (s.file != INVALID_HANDLE_VALUE) CloseHandle(s.file);
  if (!s.listed) return;
  const std::lock_guard lock(g_list_lock);
  DeleteFileW(s.name.c_str());
  take_off_list(&s.name);
}

void TemporaryFile::write(std::span<const std::uint8_t> bytes) { write_all(state_->file, bytes, state_->path); }

void TemporaryFile::commit(const fs::path& target, bool replaces, bool overwrite) {
  State& s = *state_;
  const std::string& path = s.path;
  if (!FlushFileBuffers(s.file)) fail(path, GetLastError());
  const BOOL closed = CloseHandle(std::exchange(s.file, INVALID_HANDLE_VALUE));
  if (!closed) fail(path, GetLastError());
  const std::lock_guard lock(g_list_lock);
  const std::wstring to = target.wstring();
  bool placed = false;
  DWORD error = ERROR_SUCCESS;
  if (replaces) {
    placed = ReplaceFileW(to.c_str(), s.name.c_str(), nullptr,
                          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr);
    if (!placed) error = GetLastError();
  }
  // A new file, or the file to replace went away meanwhile.
  if (!replaces || error == ERROR_FILE_NOT_FOUND) {
    const DWORD replace = overwrite ? MOVEFILE_REPLACE_EXISTING : 0;
    placed = MoveFileExW(s.name.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH | replace);
    if (!placed) error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) exists_already(path);
  }
  if (!placed) fail(path, error);
  take_off_list(&s.name);
  s.listed = false;
}

}  // namespace platform

std::optional<std::string> file_identity(const std::string& path) {
  const bool from_stdin = path == "-";
  const HANDLE file = from_stdin
                          ? GetStdHandle(STD_INPUT_HANDLE)
                          : CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL known = GetFileInformationByHandle(file, &info);
  if (!from_stdin) CloseHandle(file);
  if (!known) return std::nullopt;
  const std::uint64_t index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

std::optional<std::string> why_unwritable(const std::string& folder) {
  if (_waccess(wide(folder).c_str(), 2) == 0) return std::nullopt;  // 2: writing
  return std::generic_category().message(errno);
}

std::vector<std::string> start_command_line(int, char**) {
  // Bytes as they are, and lines ended as on other systems.
  for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  // Names print in UTF-8, as they are held; the console gets its code page back at the end.
  static const UINT console_code_page = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  std::atexit([] { SetConsoleOutputCP(console_code_page); });
  int count = 0;
  wchar_t** const wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(name_of(fs::path(wide_args[i])));
  LocalFree(wide_args);
  return args;
}

void mark_progress_line(bool shown) { g_progress_line.store(shown); }

void handle_signals() { SetConsoleCtrlHandler(remove_temporaries, TRUE); }

}  // namespace kvz::tool
