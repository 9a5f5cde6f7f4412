// SPDX-License-Identifier: MIT
// The POSIX side of file_io: descriptors, a temporary renamed into place
// (renameat2's RENAME_NOREPLACE where the filesystem has it), and signal
// handlers that remove the temporaries.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "file_io.h"
#include "file_io_platform.h"

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw PathError(path, std::generic_category().message(error));
}

void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno != EINTR) fail(path, errno);
    if (put > 0) bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
}

// The temporary files that exist now, in a list that the signal handler walks
// without allocating, or waiting for anything a thread it interrupted holds.
struct Listed {
  const char* name;
  Listed* next;
};
Listed* g_listed = nullptr;
std::atomic_flag g_list_busy;

constexpr int kRemovalSignals[] = {SIGINT, SIGTERM, SIGHUP};

const sigset_t& removal_signals() {
  static const sigset_t signals = [] {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kRemovalSignals) sigaddset(&set, signal);
    return set;
  }();
  return signals;
}

// Holds the list, with the signals that remove its files blocked in this
// thread: the handler, in another thread, waits for it to be let go.
class ListLock {
 public:
  ListLock() {
    pthread_sigmask(SIG_BLOCK, &removal_signals(), &saved_);
    while (g_list_busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  ~ListLock() {
    g_list_busy.clear(std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_;
};

std::atomic<bool> g_progress_line{false};

extern "C" void remove_temporaries(int signal) {
  if (g_progress_line.load()) {
    constexpr char kErase[] = "\r\033[K";
    [[maybe_unused]] const ssize_t put = ::write(STDERR_FILENO, kErase, sizeof kErase - 1);
  }
  while (g_list_busy.test_and_set(std::memory_order_acquire)) {
  }
  // Never let go: no file is made or renamed from here on.
  for (const Listed* file = g_listed; file != nullptr; file = file->next) ::unlink(file->name);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

namespace platform {

OpenFile OpenFile::input(const std::string& path) {
  if (path == "-") return OpenFile(STDIN_FILENO, false, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  return OpenFile(fd, true, path);
}

OpenFile OpenFile::output(const std::string& path) {
  if (path == "-") return OpenFile(STDOUT_FILENO, false, path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  return OpenFile(fd, true, path);
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : handle_(other.handle_), owned_(std::exchange(other.owned_, false)), path_(std::move(other.path_)) {}

OpenFile::~OpenFile() {
  if (owned_) ::close(static_cast<int>(handle_));
}

std::optional<std::uint64_t> OpenFile::regular_size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) fail(path_, errno);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t OpenFile::read(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail(path_, errno);
  }
}

void OpenFile::write(std::span<const std::uint8_t> bytes) { write_all(static_cast<int>(handle_), bytes, path_); }

struct TemporaryFile::State {
  std::string name;
  std::string path;
  int fd = -1;
  Listed listed{nullptr, nullptr};

  void take_off_list() {
    Listed** at = &g_listed;
    while (*at != &listed) at = &(*at)->next;
    *at = listed.next;
    listed.name = nullptr;
  }
};

TemporaryFile::TemporaryFile(const fs::path& folder, const std::string& path) : state_(std::make_unique<State>()) {
  static std::atomic<unsigned> counter{0};
  State& s = *state_;
  s.path = path;
  const ListLock lock;
  do {
    s.name = (folder / (".kvz-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp")).string();
    s.fd = ::open(s.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (s.fd < 0 && errno == EEXIST);
  if (s.fd < 0) fail(path, errno);
  s.listed = {s.name.c_str(), g_listed};
  g_listed = &s.listed;
}

TemporaryFile::~TemporaryFile() {
  State& s = *state_;
  if (s.fd >= 0) ::close(s.fd);
  if (s.listed.name == nullptr) return;
  const ListLock lock;
  ::unlink(s.listed.name);
  s.take_off_list();
}

void TemporaryFile::write(std::span<const std::uint8_t> bytes) { write_all(state_->fd, bytes, state_->path); }

void TemporaryFile::commit(const fs::path& target, bool replaces, bool overwrite) {
  State& s = *state_;
  const std::string& path = s.path;
  if (replaces) {
    std::error_code ec;
    const fs::perms permissions = fs::status(target, ec).permissions();
    if (ec) throw PathError(path, ec.message());
    if (::fchmod(s.fd, static_cast<mode_t>(permissions)) != 0) fail(path, errno);
  }
  if (::fsync(s.fd) != 0) fail(path, errno);
  if (::close(std::exchange(s.fd, -1)) != 0) fail(path, errno);
  const ListLock lock;
  if (overwrite ? ::rename(s.name.c_str(), target.c_str()) != 0
                : ::renameat2(AT_FDCWD, s.name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) exists_already(path);
    if (overwrite || (errno != EINVAL && errno != ENOSYS)) fail(path, errno);
    // A filesystem without a rename that refuses to replace: check, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) exists_already(path);
    if (::rename(s.name.c_str(), target.c_str()) != 0) fail(path, errno);
  }
  s.take_off_list();
}

}  // namespace platform

std::optional<std::string> file_identity(const std::string& path) {
  struct stat file {};
  if (path == "-" ? ::fstat(STDIN_FILENO, &file) != 0 : ::stat(path.c_str(), &file) != 0) return std::nullopt;
  return std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
}

std::optional<std::string> why_unwritable(const std::string& folder) {
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return std::generic_category().message(errno);
}

std::vector<std::string> start_command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void mark_progress_line(bool shown) { g_progress_line.store(shown); }

void handle_signals() {
  // Past a file-size limit (ulimit -f) a write then fails with EFBIG, which
  // is reported, and its temporary removed, as for any other failed write.
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = remove_temporaries;
  action.sa_mask = removal_signals();
  for (const int signal : kRemovalSignals) {
    struct sigaction before {};
    sigaction(signal, nullptr, &before);
    if (before.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);  // as nohup left it
  }
}

}  // namespace kvz::tool
