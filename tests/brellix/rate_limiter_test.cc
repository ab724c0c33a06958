#include "rate_limiter.h"

#include <gtest/gtest.h>

namespace brellix {
namespace rate_limiter_test {

using namespace std::chrono_literals;

// A short story over a simulated minute: alice may make two requests a minute, bob has no limit.
TEST(RateLimiter, ACallerOverTheirLimitWaitsAndOthersDoNot) {
  RateLimiter limiter;
  auto start = RateLimiter::Clock::time_point() + 1000s;
  EXPECT_EQ(limiter.admit("alice", 2, start), std::nullopt);
  EXPECT_EQ(limiter.admit("alice", 2, start + 10s), std::nullopt);
  EXPECT_EQ(limiter.admit("alice", 2, start + 20s), std::optional(40s));
  EXPECT_EQ(limiter.admit("alice", 2, start + 59500ms), std::optional(1s));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(limiter.admit("bob", 0, start + 20s), std::nullopt);
  EXPECT_EQ(limiter.admit("carol", 2, start + 20s), std::nullopt);
  // The first request leaves the minute; one more fits, then the second must leave too.
  EXPECT_EQ(limiter.admit("alice", 2, start + 60s), std::nullopt);
  EXPECT_EQ(limiter.admit("alice", 2, start + 61s), std::optional(9s));
  // A limit lowered by a reload counts what came before it.
  EXPECT_EQ(limiter.admit("alice", 1, start + 65s), std::optional(55s));
}

}  // namespace rate_limiter_test
}  // namespace brellix
