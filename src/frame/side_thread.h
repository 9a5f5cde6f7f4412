// SPDX-License-Identifier: MIT
// A second thread for a frame whose two planes decode side by side: the
// alpha plane of colour types 3 and 4 here while the calling thread decodes
// the colour plane, then half of the interleave. It is started at its first
// task and kept from frame to frame, with work memory of its own, so that a
// batch neither starts a thread nor maps work memory afresh for each
// frame. A hand-over costs a sleeping thread's wake-up, tens of microseconds
// on a busy machine, against a sprite's whole decode of about a hundred: so
// each side watches for a while (kWatch) before it sleeps, the side thread for
// the next task and the caller for the task's end. A task that the side
// thread has not begun by the time the caller waits for it (its core busy
// with other work) the caller takes back and runs itself, so that two threads
// on a loaded machine cost little more than one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "frame/decode_context.h"

namespace kvz::detail {

class SideThread {
 public:
  SideThread() = default;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  ~SideThread();

  // The work memory of the tasks that run on this thread.
  Scratch& scratch() { return scratch_; }

 private:
  friend class SideTask;
  using Run = void (*)(void*);
  static constexpr std::chrono::microseconds kWatch{200};

  // Hands run(arg) to the thread, started here when it is not yet; false,
  // with nothing run, when no thread can be had.
  bool start(Run run, void* arg);
  // Waits for the task that start() handed over; what it threw, or null. A
  // task not yet begun runs here when `take_back`, else not at all.
  std::exception_ptr finish(bool take_back);
  void serve();

  // A task's way: handed over, then begun by the side thread or taken back,
  // then done (none).
  enum State : int { none, handed, begun };

  std::mutex mutex_;  // for sleeping and waking; the task itself goes through state_
  std::condition_variable wake_;
  std::atomic<int> state_{none};
  Run run_ = nullptr;  // written before state_ becomes handed, read after
  void* arg_ = nullptr;
  std::exception_ptr thrown_;  // written before state_ becomes none, read after
  bool stopping_ = false;
  Scratch scratch_;
  std::thread thread_;
};

// One task on a side thread, from its start to its end. The task is handed
// to the side thread when one is given and can be had (started() says so),
// and wait() sees it done there or does it itself; when this object goes
// without a wait() (an exception on the way), a task not yet begun is dropped
// and one begun is waited for, so that nothing it touches goes first.
class SideTask {
 public:
  template <class Task>
  SideTask(SideThread* thread, Task& task)
      : thread_(thread != nullptr && thread->start([](void* t) { (*static_cast<Task*>(t))(); }, &task) ? thread
                                                                                                       : nullptr),
        running_(thread_ != nullptr) {}
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() {
    if (running_) thread_->finish(false);
  }

  bool started() const { return thread_ != nullptr; }
  // Waits for the task to end, or runs it here if the side thread has not
  // begun it; throws on this thread what it threw there.
  void wait();

 private:
  SideThread* thread_;
  bool running_;
};

}  // namespace kvz::detail
