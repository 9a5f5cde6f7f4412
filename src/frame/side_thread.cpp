// SPDX-License-Identifier: MIT
#include "frame/side_thread.h"

#include <system_error>
#include <utility>

#include "common/cpu.h"

namespace kvz::detail {
namespace {

// Watches for `done()` for at most `span`; false when it never came. It
// yields between rounds, so that on a machine with fewer free cores than
// threads the thread it waits for can run on this one.
template <class Done>
bool watch(std::chrono::microseconds span, Done done) {
  const auto until = std::chrono::steady_clock::now() + span;
  do {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      spin_pause();
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace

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
  run_ = run;
  arg_ = arg;
  {
    // Under the lock, so that a thread about to sleep sees the task first.
    const std::lock_guard lock(mutex_);
    state_.store(handed, std::memory_order_release);
  }
  wake_.notify_all();
  return true;
}

std::exception_ptr SideThread::finish(bool take_back) {
  int expected = handed;
  if (state_.compare_exchange_strong(expected, none, std::memory_order_acquire)) {
    if (take_back) run_(arg_);
    return nullptr;
  }
  const auto done = [this] { return state_.load(std::memory_order_acquire) == none; };
  if (!watch(kWatch, done)) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, done);
  }
  return std::exchange(thrown_, nullptr);
}

void SideThread::serve() {
  const auto handed_over = [this] { return state_.load(std::memory_order_acquire) == handed; };
  for (;;) {
    if (!watch(kWatch, handed_over)) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return handed_over() || stopping_; });
      if (!handed_over()) return;
    }
    int expected = handed;
    if (!state_.compare_exchange_strong(expected, begun, std::memory_order_acquire)) continue;  // taken back
    try {
      run_(arg_);
    } catch (...) {
      thrown_ = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      state_.store(none, std::memory_order_release);
    }
    wake_.notify_all();
  }
}

void SideTask::wait() {
  if (!running_) return;
  running_ = false;
  if (const std::exception_ptr thrown = thread_->finish(true)) std::rethrow_exception(thrown);
}

}  // namespace kvz::detail
