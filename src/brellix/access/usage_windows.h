#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brellix {

/// The windows a moment falls in, as the limits count them: its minute, its UTC day and its UTC
/// month, each with a label (in counter names and messages) and the moment it ends. Windows are
/// fixed, not sliding, so that every replica counts into the same one.
struct UsageWindows {
  using Clock = std::chrono::system_clock;

  /// "2026-12-18T15:04".
  std::string minute;
  /// "2026-12-18".
  std::string day;
  /// "2026-12".
  std::string month;
  Clock::time_point minute_end;
  Clock::time_point day_end;
  Clock::time_point month_end;
  Clock::time_point now;

  /// Whole seconds from now to `end`, rounded up, at least 1: what Retry-After and an expiry say.
  int64_t seconds_until(Clock::time_point end) const;
};

UsageWindows usage_windows(UsageWindows::Clock::time_point now);

/// "2027-01-01 00:00 UTC".
std::string utc_minute_text(UsageWindows::Clock::time_point time);

/// A count with commas between its thousands: "2,003,417".
std::string grouped(uint64_t count);

}  // namespace brellix
