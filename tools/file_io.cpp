// SPDX-License-Identifier: MIT
#include "file_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw PathError(path, std::generic_category().message(error));
}

[[noreturn]] void exists_already(const std::string& path) { throw OutputExists(path); }

// Closes its file descriptor, when it has one.
struct Descriptor {
  int fd;
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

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

// A new, empty file in `folder` under a name of its own, removed again unless
// renamed. Its name starts with a dot and says which process made it.
class Temporary {
 public:
  Temporary(const fs::path& folder, const std::string& path) {
    static std::atomic<unsigned> counter{0};
    const ListLock lock;
    do {
      name_ = (folder / (".kvz-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp")).string();
      file_.fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (file_.fd < 0 && errno == EEXIST);
    if (file_.fd < 0) fail(path, errno);
    listed_ = {name_.c_str(), g_listed};
    g_listed = &listed_;
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  ~Temporary() {
    if (listed_.name == nullptr) return;
    const ListLock lock;
    ::unlink(listed_.name);
    take_off_list();
  }

  int fd() const { return file_.fd; }

  // Closes the file and gives it the name `target`; without `overwrite`, only
  // while no other file has that name.
  void rename_to(const fs::path& target, bool overwrite, const std::string& path) {
    if (::close(std::exchange(file_.fd, -1)) != 0) fail(path, errno);
    const ListLock lock;
    if (overwrite ? ::rename(name_.c_str(), target.c_str()) != 0
                  : ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) exists_already(path);
      if (overwrite || (errno != EINVAL && errno != ENOSYS)) fail(path, errno);
      // A filesystem without a rename that refuses to replace: check, then rename.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(target, ec))) exists_already(path);
      if (::rename(name_.c_str(), target.c_str()) != 0) fail(path, errno);
    }
    take_off_list();
  }

 private:
  void take_off_list() {
    Listed** at = &g_listed;
    while (*at != &listed_) at = &(*at)->next;
    *at = listed_.next;
    listed_.name = nullptr;
  }

  std::string name_;
  Descriptor file_{-1};
  Listed listed_{nullptr, nullptr};
};

}  // namespace

fs::path link_end(const std::string& path) {
  fs::path at = path;
  std::error_code ec;
  // As many links as the system follows in one path before it gives up; a
  // link that cannot be read ends the chain, and writing there says why.
  for (int links = 0; fs::is_symlink(fs::symlink_status(at, ec)); ++links) {
    if (links == 40) fail(path, ELOOP);
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) break;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at;
}

std::vector<std::uint8_t> read_input(const std::string& path, std::uint64_t max_bytes,
                                     const std::function<bool(std::uint64_t)>& take) {
  const bool from_stdin = path == "-";
  const Descriptor file{from_stdin ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  const int fd = from_stdin ? STDIN_FILENO : file.fd;
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) fail(path, errno);
  const auto refuse = [&] {
    throw PathError(path, "larger than " + std::to_string(max_bytes) + " bytes, the memory limit");
  };
  const bool regular = S_ISREG(info.st_mode);
  if (regular && static_cast<std::uint64_t>(info.st_size) > max_bytes) refuse();
  // One byte more than a regular file holds, to see its end in the first
  // read; for a stream, room for one byte past the limit, reserved (the pages
  // are taken as they fill) so that the buffer is never copied.
  const std::uint64_t cap = max_bytes + 1;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(regular ? static_cast<std::size_t>(size) + 1 : cap);
  std::size_t used = 0;
  std::uint64_t asked = 0;
  for (;;) {
    if (used == bytes.size()) {
      // A file longer than its size said (it grew, or it is of /proc).
      if (used == bytes.capacity()) bytes.reserve(std::min<std::uint64_t>(2 * used, cap));
      // A stream's last piece is taken whole, though it may not fill: small
      // pieces, so that a short stream takes little more than its bytes.
      const std::uint64_t piece = regular ? 1 << 20 : 1 << 16;
      const std::uint64_t more = std::min<std::uint64_t>(used + piece, bytes.capacity());
      // The byte past a regular file's size, or past the limit, is there only
      // to see whether the input goes on: it is not asked for.
      const std::uint64_t counted = std::min(regular && more == size + 1 ? size : more, max_bytes);
      if (take && counted > asked && !take(counted - asked)) refuse();
      asked = std::max(asked, counted);
      bytes.resize(more);
    }
    const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got == 0) break;
    if (got < 0 && errno != EINTR) fail(path, errno);
    if (got > 0) used += static_cast<std::size_t>(got);
    if (used > max_bytes) refuse();
  }
  bytes.resize(used);
  return bytes;
}

void check_output(const std::string& path, bool overwrite) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  const fs::file_status target = fs::status(path, ec);
  if (fs::is_directory(target)) throw PathError(path, "is a folder");
  if (fs::exists(target) && !fs::is_regular_file(target)) return;
  if (!overwrite) exists_already(path);
}

void write_output(const std::string& path, std::span<const std::uint8_t> bytes, bool overwrite) {
  if (path == "-") return write_all(STDOUT_FILENO, bytes, path);
  check_output(path, overwrite);
  std::error_code ec;
  const fs::file_status target = fs::status(path, ec);
  const bool replaces = fs::is_regular_file(target);
  if (fs::exists(target) && !replaces) {
    const Descriptor stream{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (stream.fd < 0) fail(path, errno);
    return write_all(stream.fd, bytes, path);
  }
  // A link is followed, so that it goes on pointing at the file; one that
  // points at no file yet gets one made where it points.
  const bool dangling = !replaces && fs::is_symlink(fs::symlink_status(path, ec));
  const fs::path final_path = replaces ? fs::canonical(path, ec) : dangling ? link_end(path) : fs::path(path);
  if (replaces && ec) throw PathError(path, ec.message());
  const fs::path folder = final_path.parent_path();
  if (dangling && !fs::is_directory(folder.empty() ? "." : folder, ec)) {
    throw PathError(path, "is a link to " + final_path.string() + ", whose folder does not exist");
  }
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw PathError(folder.string(), ec.message());
  }

  Temporary temporary(folder.empty() ? fs::path(".") : folder, path);
  write_all(temporary.fd(), bytes, path);
  if (replaces && ::fchmod(temporary.fd(), static_cast<mode_t>(target.permissions())) != 0) fail(path, errno);
  if (::fsync(temporary.fd()) != 0) fail(path, errno);
  temporary.rename_to(final_path, overwrite, path);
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
