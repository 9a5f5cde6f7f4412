// A second thread for a frame whose two planes decode side by side: the
// alpha plane of colour types 3 and 4 here while the calling thread decodes
// the colour plane, then half of the interleave. It is started at its first
// task and kept from frame to frame, with work memory of its own, so that a
// batch neither starts a thread nor maps a temporary buffer afresh for each
// frame. A hand-over costs a sleeping thread's wake-up, tens of microseconds
// on a busy machine, against a sprite's whole decode of about a hundred: so
// each side watches for a while (kWatch) before it sleeps, the side thread for
// the next task and the caller for the task's end.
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
  // Waits for the task that start() handed over; what it threw, or null.
  std::exception_ptr finish();
  void serve();

  std::mutex mutex_;  // for sleeping and waking; the task itself goes through run_
  std::condition_variable wake_;
  std::atomic<Run> run_{nullptr};  // the task handed over and not yet done
  void* arg_ = nullptr;            // written before run_, read after it
  std::exception_ptr thrown_;      // likewise, the other way
  bool stopping_ = false;
  Scratch scratch_;
  std::thread thread_;
};

// One task on a side thread, from its start to its end. The task runs on the
// side thread when one is given and can be had, else not at all (started()
// says which), and it ends by the time this object goes, so that nothing it
// touches goes first.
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
    if (running_) thread_->finish();
  }

  bool started() const { return thread_ != nullptr; }
  // Waits for the task to end, and throws on this thread what it threw there.
  void wait();

 private:
  SideThread* thread_;
  bool running_;
};

}  // namespace kvz::detail
