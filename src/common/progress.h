// SPDX-License-Identifier: MIT
// How one of two threads waits for the other: it watches for a while
// (kWatch) before it sleeps, since a sleeping thread's wake-up costs tens of
// microseconds on a busy machine, and it yields between rounds, so that on a
// machine with fewer free cores than threads the thread it waits for can run
// on this one. Progress is a count that one thread raises and the other waits
// on that way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/cpu.h"

namespace kvz::detail {

inline constexpr std::chrono::microseconds kWatch{200};

// Watches for `done()` for at most `span`; false when it never came.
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

// Apart from other data on cache lines of its own (and their neighbours,
// which processors fetch in pairs): a thread that watches it would otherwise
// take the line away from the other's stores to what shares it.
class alignas(128) Progress {
 public:
  // Sets the count; what was written before is seen by the thread that
  // waits for it.
  void raise(std::int64_t to) {
    value_.store(to, std::memory_order_seq_cst);
    // Against the sleeper's flag, which it sets before its last look at the value.
    if (sleeping_.load(std::memory_order_seq_cst)) {
      { const std::lock_guard lock(mutex_); }
      wake_.notify_all();
    }
  }

  // Waits until `until(count)`, and returns that count.
  template <class Until>
  std::int64_t await(Until until) {
    std::int64_t seen = 0;
    const auto done = [&] { return until(seen = value_.load(std::memory_order_seq_cst)); };
    if (watch(kWatch, done)) return seen;
    std::unique_lock lock(mutex_);
    sleeping_.store(true, std::memory_order_seq_cst);
    wake_.wait(lock, done);
    sleeping_.store(false, std::memory_order_relaxed);
    return seen;
  }

 private:
  std::atomic<std::int64_t> value_{0};
  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace kvz::detail
