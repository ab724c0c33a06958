#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace brellix {

/// Threads for answers that stream. A stream holds its thread for minutes, so the pool grows
/// with the streams open rather than queueing one behind another; threads left idle for a while
/// end, so that a burst does not pin its threads for the relay's life.
class WorkerPool {
 public:
  /// Starts a thread that runs `body`, detached; false when the system has no thread to give
  /// (a process or cgroup limit on tasks), which a relay must survive.
  using ThreadStarter = std::function<bool(std::function<void()> body)>;

  /// At most `max_tasks` tasks run or wait at once.
  explicit WorkerPool(size_t max_tasks, ThreadStarter start_thread = detached_thread);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs `task` on a thread of the pool; false, with `task` not taken, when the pool is at its
  /// cap or cannot start a thread.
  bool submit(std::function<void()>& task);
  /// Waits until no task runs or `timeout` passes; true when none runs.
  bool wait_idle(std::chrono::milliseconds timeout);
  /// Tasks running or waiting for a thread. Takes no lock: the connection loop asks on every
  /// accept, and must not wait on a worker that has just woken with the lock.
  size_t busy() const { return busy_.load(std::memory_order_relaxed); }

  static bool detached_thread(std::function<void()> body);

 private:
  void work();

  size_t max_tasks_;
  ThreadStarter start_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  /// `running_` plus the tasks waiting, kept beside them for `busy`.
  std::atomic<size_t> busy_{0};
  bool closing_ = false;
};

}  // namespace brellix
