#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brellix {

/// Requests a minute per caller, over a sliding minute: a caller with a limit of N is admitted
/// when fewer than N of their requests came in the last 60 seconds. Callers are kept apart, so
/// that one caller at their limit slows nobody else.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto window = std::chrono::seconds(60);

  /// Admits one request of `user` (counting it) and returns nothing, or returns how long until
  /// the caller may come again, in whole seconds rounded up. A `limit` of 0 admits everything.
  std::optional<std::chrono::seconds> admit(std::string_view user, uint32_t limit, Clock::time_point now);
  /// Takes back the latest request admitted for `user`: it never reached the upstream.
  void refund(std::string_view user);

 private:
  std::mutex mutex_;
  /// Each caller's admitted requests of the last minute, oldest first; at most their limit.
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> seen_;
};

}  // namespace brellix
