#include "worker_pool.h"

#include <system_error>
#include <thread>

namespace brellix {

namespace {

constexpr auto idle_life = std::chrono::seconds(30);
constexpr size_t kept_threads = 4;

}  // namespace

bool WorkerPool::detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

WorkerPool::WorkerPool(size_t max_tasks, ThreadStarter start_thread)
    : max_tasks_(max_tasks), start_thread_(std::move(start_thread)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  wake_.notify_all();
  changed_.wait(lock, [this] { return threads_ == 0; });
}

bool WorkerPool::submit(std::function<void()>& task) {
  {
    std::lock_guard lock(mutex_);
    if (running_ + tasks_.size() >= max_tasks_) return false;
    // Idle threads leave their count only once they wake, so every waiting task needs one of its own.
    bool start = idle_ < tasks_.size() + 1;
    if (start) {
      if (!start_thread_([this] { work(); })) return false;
      ++threads_;
    }
    tasks_.push_back(std::move(task));
    ++busy_;
    if (start) return true;
  }
  // Outside the lock, so that the thread woken does not wake only to wait for it.
  wake_.notify_one();
  return true;
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return running_ == 0 && tasks_.empty(); });
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --running_;
      --busy_;
      changed_.notify_all();
      continue;
    }
    if (closing_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, idle_life, [this] { return !tasks_.empty() || closing_; });
    --idle_;
    if (!woken && threads_ > kept_threads) break;
  }
  --threads_;
  changed_.notify_all();
}

}  // namespace brellix
