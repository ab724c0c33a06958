/*
 * Keeps the times of each caller's admitted requests under one mutex, drops those that have left
 * the window on each admit(), and lets a request in while fewer than the limit remain.
 */
#include "rate_limiter.h"

namespace brellix {

std::optional<std::chrono::seconds> RateLimiter::admit(std::string_view user, uint32_t limit, Clock::time_point now) {
  if (limit == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = seen_.find(user);
  if (it == seen_.end()) it = seen_.emplace(std::string(user), std::deque<Clock::time_point>{}).first;
  std::deque<Clock::time_point>& times = it->second;
  while (!times.empty() && now - times.front() >= window) times.pop_front();
  // A limit lowered by a reload leaves more times than it allows; the oldest go first.
  while (times.size() > limit) times.pop_front();
  if (times.size() < limit) {
    times.push_back(now);
    return std::nullopt;
  }
  // At a limit of 2, with requests 10 and 30 seconds ago, the older leaves the window in 60 - 30 =
  // 30 seconds.
  auto wait = window - (now - times.front());
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
  return std::max(seconds, std::chrono::seconds(1));
}

void RateLimiter::refund(std::string_view user) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(user);
  if (it != seen_.end() && !it->second.empty()) it->second.pop_back();
}

}  // namespace brellix
