/*
 * Checks when a WorkerPool takes a task and when it refuses one, using tasks held at a gate so
 * that the number running is known at each step.
 */
#include "worker_pool.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace brellix {
namespace worker_pool_test {

using namespace std::chrono_literals;

// A task that runs until the test lets it go.
struct Gate {
  std::promise<void> open;
  // Initialised from open, so it must stay declared after it. Being shared, it lets several tasks
  // wait, and it stays ready once opened.
  std::shared_future<void> opened = open.get_future().share();
  // The task keeps a pointer to the gate and a reference to ran, so both must outlive it; the
  // tests call wait_idle before they return.
  std::function<void()> task(std::atomic<int>& ran) {
    return [this, &ran] {
      ++ran;
      opened.wait();
    };
  }
};

TEST(WorkerPool, AThreadThatCannotStartRefusesTheTaskAndThePoolGoesOn) {
  bool threads_available = false;
  WorkerPool pool(8, [&](std::function<void()> body) {
    return threads_available && WorkerPool::detached_thread(std::move(body));
  });
  std::atomic<int> ran = 0;
  Gate gate;
  std::function<void()> task = gate.task(ran);
  EXPECT_FALSE(pool.submit(task));
  // Refused, not taken: the caller still holds the task to answer for it.
  EXPECT_TRUE(static_cast<bool>(task));
  EXPECT_EQ(pool.busy(), 0u);

  threads_available = true;
  EXPECT_TRUE(pool.submit(task));
  gate.open.set_value();
  EXPECT_TRUE(pool.wait_idle(5s));
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPool, TasksBeyondTheCapAreRefusedUntilOneEnds) {
  WorkerPool pool(2);
  std::atomic<int> ran = 0;
  Gate gate;
  std::function<void()> first = gate.task(ran);
  std::function<void()> second = gate.task(ran);
  std::function<void()> third = gate.task(ran);
  EXPECT_TRUE(pool.submit(first));
  EXPECT_TRUE(pool.submit(second));
  EXPECT_FALSE(pool.submit(third));
  EXPECT_EQ(pool.busy(), 2u);
  gate.open.set_value();
  EXPECT_TRUE(pool.wait_idle(5s));
  // The gate is already open, so this task ends without waiting.
  EXPECT_TRUE(pool.submit(third));
  EXPECT_TRUE(pool.wait_idle(5s));
  EXPECT_EQ(ran, 3);
}

}  // namespace worker_pool_test
}  // namespace brellix
