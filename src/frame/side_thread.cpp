#include "frame/side_thread.h"

#include <system_error>
#include <utility>

namespace kvz::detail {

SideThread::~SideThread() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool SideThread::start(Run run, void* arg) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      return false;  // the caller runs the task itself
    }
  }
  {
    const std::lock_guard lock(mutex_);
    run_ = run;
    arg_ = arg;
  }
  wake_.notify_all();
  return true;
}

std::exception_ptr SideThread::finish() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return run_ == nullptr; });
  return std::exchange(thrown_, nullptr);
}

void SideThread::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return run_ != nullptr || stopping_; });
    if (run_ == nullptr) return;
    const Run run = run_;
    void* const arg = arg_;
    lock.unlock();
    std::exception_ptr thrown;
    try {
      run(arg);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    thrown_ = thrown;
    run_ = nullptr;
    wake_.notify_all();
  }
}

void SideTask::wait() {
  if (!running_) return;
  running_ = false;
  if (const std::exception_ptr thrown = thread_->finish()) std::rethrow_exception(thrown);
}

}  // namespace kvz::detail
