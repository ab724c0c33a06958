/*
 * Polls the condition on the calling thread against a steady-clock deadline, testing it before the
 * clock, so an already true condition succeeds under any limit.
 */
#include "waiting.h"

#include <thread>

namespace brellix::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brellix::testing
