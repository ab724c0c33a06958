#include "shared_counters.h"

namespace brellix {

namespace {

uint64_t count_in(const std::string& label, const std::string& window, uint64_t count) {
  return label == window ? count : 0;
}

void add_to(std::string& label, uint64_t& count, const std::string& window, uint64_t tokens) {
  if (label != window) {
    label = window;
    count = 0;
  }
  count += tokens;
}

}  // namespace

Result<Tally> LocalCounters::arrive(std::string_view user, uint32_t rpm, const UsageWindows& windows) {
  Tally tally;
  tally.rpm_wait = limiter_.admit(user, rpm, RateLimiter::Clock::now());
  std::lock_guard lock(mutex_);
  if (auto it = spent_.find(user); it != spent_.end()) {
    const Spent& spent = it->second;
    tally.minute_tokens = count_in(spent.minute.label, windows.minute, spent.minute.count);
    tally.day_tokens = count_in(spent.day.label, windows.day, spent.day.count);
    tally.month_tokens = count_in(spent.month.label, windows.month, spent.month.count);
  }
  return tally;
}

Result<void> LocalCounters::refund(std::string_view user, const UsageWindows&) {
  limiter_.refund(user);
  return {};
}

Result<void> LocalCounters::spend(std::string_view user, uint64_t tokens, const UsageWindows& windows) {
  std::lock_guard lock(mutex_);
  auto it = spent_.find(user);
  if (it == spent_.end()) it = spent_.emplace(std::string(user), Spent{}).first;
  Spent& spent = it->second;
  add_to(spent.minute.label, spent.minute.count, windows.minute, tokens);
  add_to(spent.day.label, spent.day.count, windows.day, tokens);
  add_to(spent.month.label, spent.month.count, windows.month, tokens);
  return {};
}

}  // namespace brellix
