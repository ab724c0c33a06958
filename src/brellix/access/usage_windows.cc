#include "usage_windows.h"

#include <fmt/format.h>

namespace brellix {

namespace {

using namespace std::chrono;

std::string day_label(year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace

int64_t UsageWindows::seconds_until(Clock::time_point end) const {
  return std::max<int64_t>(1, ceil<seconds>(end - now).count());
}

UsageWindows usage_windows(UsageWindows::Clock::time_point now) {
  sys_days today = floor<days>(now);
  year_month_day date(today);
  auto minute_start = floor<minutes>(now);
  hh_mm_ss clock_time(minute_start - today);
  year_month first_of_next = year_month(date.year(), date.month()) + months(1);
  UsageWindows windows;
  windows.day = day_label(date);
  windows.minute = fmt::format("{}T{:02}:{:02}", windows.day, clock_time.hours().count(), clock_time.minutes().count());
  windows.month = windows.day.substr(0, 7);
  windows.now = now;
  windows.minute_end = minute_start + minutes(1);
  windows.day_end = today + days(1);
  windows.month_end = sys_days(first_of_next / 1);
  return windows;
}

std::string utc_minute_text(UsageWindows::Clock::time_point time) {
  sys_days day = floor<days>(time);
  hh_mm_ss clock_time(floor<minutes>(time) - day);
  return fmt::format("{} {:02}:{:02} UTC", day_label(year_month_day(day)), clock_time.hours().count(),
                     clock_time.minutes().count());
}

std::string grouped(uint64_t count) {
  std::string digits = std::to_string(count);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace brellix
