#include "usage_limits.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brellix {

std::string budget_message(std::string_view user, uint64_t budget, std::string_view window, uint64_t spent,
                           std::chrono::system_clock::time_point resets) {
  return fmt::format("{}'s budget of {} tokens for {} is spent ({}); it resets {}", user, grouped(budget), window,
                     grouped(spent), utc_minute_text(resets));
}

UsageLimits::UsageLimits(std::unique_ptr<SharedCounters> counters, CountsDown mode, StateSink sink)
    : counters_(std::move(counters)), mode_(mode), sink_(std::move(sink)) {}

bool UsageLimits::up() const {
  std::lock_guard lock(mutex_);
  return up_;
}

bool UsageLimits::guarded(const std::function<Result<void>()>& call, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    // A clock set back counts as due: the store is not left unasked for as long as it went back.
    if (!up_ && now >= failed_at_ && now - failed_at_ < retry_every) return false;
  }
  Result<void> done = call();
  std::string line;
  bool up = done.has_value();
  {
    std::lock_guard lock(mutex_);
    if (!up) failed_at_ = now;
    if (up == up_) return up;
    up_ = up;
    // The line says where, never with the password, and what requests meet meanwhile.
    if (!up) {
      line = fmt::format("shared limits and budgets in {} do not answer ({}); until they do, {}", counters_->where(),
                         fmt::join(done.error().chain(), ": "),
                         mode_ == CountsDown::Open ? "requests go on uncounted" : "requests are refused with 503");
    } else {
      line = fmt::format("shared limits and budgets in {} answer again; counting resumes", counters_->where());
    }
  }
  if (sink_) sink_(up, line);
  return up;
}

void UsageLimits::probe(Clock::time_point now) {
  guarded([&] { return counters_->ping(); }, now);
}

LimitVerdict UsageLimits::admit(std::string_view user, uint32_t rpm, const TokenLimits& tokens, Clock::time_point now) {
  if (rpm == 0 && !tokens.any()) return {};
  UsageWindows windows = usage_windows(now);
  Tally tally;
  bool counted = guarded(
      [&]() -> Result<void> {
        auto read = counters_->arrive(user, rpm, windows);
        if (!read) return std::unexpected(read.error());
        tally = *read;
        return {};
      },
      now);
  if (!counted) {
    if (mode_ == CountsDown::Open) return {};
    return {LimitVerdict::Kind::CountsDown, std::chrono::seconds(1),
            "this relay's limits and budgets cannot be counted now; try again shortly", "limits not counted"};
  }
  LimitVerdict verdict;
  // The longest wait first: a month's budget spent is what the caller most needs to hear of.
  if (tokens.month != 0 && tally.month_tokens >= tokens.month) {
    verdict = {LimitVerdict::Kind::BudgetSpent, {},
               budget_message(user, tokens.month, windows.month, tally.month_tokens, windows.month_end), "month's budget spent"};
  } else if (tokens.day != 0 && tally.day_tokens >= tokens.day) {
    verdict = {LimitVerdict::Kind::BudgetSpent, {},
               budget_message(user, tokens.day, windows.day, tally.day_tokens, windows.day_end), "day's budget spent"};
  } else if (tally.rpm_wait) {
    verdict = {LimitVerdict::Kind::TooFast, *tally.rpm_wait,
               fmt::format("{} makes more than {} requests a minute; try again in {} s", user, rpm, tally.rpm_wait->count()),
               "over the caller's requests a minute"};
  } else if (tokens.tpm != 0 && tally.minute_tokens >= tokens.tpm) {
    auto wait = std::chrono::seconds(windows.seconds_until(windows.minute_end));
    verdict = {LimitVerdict::Kind::TooFast, wait,
               fmt::format("{} spends more than {} tokens a minute; try again in {} s", user, grouped(tokens.tpm), wait.count()),
               "over the caller's tokens a minute"};
  }
  // A request refused for its tokens does not take one of the minute's requests.
  if (verdict.kind != LimitVerdict::Kind::Admit && rpm != 0 && !tally.rpm_wait) refund(user, rpm, now);
  return verdict;
}

void UsageLimits::refund(std::string_view user, uint32_t rpm, Clock::time_point now) {
  if (rpm == 0) return;
  UsageWindows windows = usage_windows(now);
  guarded([&] { return counters_->refund(user, windows); }, now);
}

void UsageLimits::spend(std::string_view user, uint64_t tokens, Clock::time_point now) {
  if (tokens == 0) return;
  UsageWindows windows = usage_windows(now);
  guarded([&] { return counters_->spend(user, tokens, windows); }, now);
}

std::optional<Tally> UsageLimits::spent(std::string_view user, Clock::time_point now) {
  UsageWindows windows = usage_windows(now);
  std::optional<Tally> tally;
  guarded(
      [&]() -> Result<void> {
        auto read = counters_->arrive(user, 0, windows);
        if (!read) return std::unexpected(read.error());
        tally = *read;
        return {};
      },
      now);
  return tally;
}

void UsageLimits::count_usage(std::string_view user, const UsageFields& fields, Clock::time_point now) {
  UsageWindows windows = usage_windows(now);
  guarded([&] { return counters_->add_usage(user, windows.day, fields); }, now);
}

Result<std::vector<UsageFields>> UsageLimits::read_usage(const std::vector<std::pair<std::string, std::string>>& keys) {
  return counters_->read_usage(keys);
}

}  // namespace brellix
