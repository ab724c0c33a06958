#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "rate_limiter.h"
#include "usage_windows.h"

namespace brellix {

using varnel::Result;

/// What a caller has used, read as one of their requests arrives.
struct Tally {
  /// Set when the request is over the caller's requests a minute: how long until they may come again.
  std::optional<std::chrono::seconds> rpm_wait;
  /// Tokens spent in the minute, the UTC day and the UTC month the request falls in.
  uint64_t minute_tokens = 0;
  uint64_t day_tokens = 0;
  uint64_t month_tokens = 0;
};

/// Named counts of one caller's day: ("MODEL|tokens_in", 1200).
using UsageFields = std::vector<std::pair<std::string, int64_t>>;

/// Where each caller's requests and tokens are counted: in this process alone, or in a store every
/// replica shares. An error says the store could not be asked; the limits then decide what to do.
class SharedCounters {
 public:
  virtual ~SharedCounters() = default;

  /// Counts one request of `user` against `rpm` (not counted when 0) and reads their tokens, in one
  /// step, so that two replicas never both admit the last request a minute allows.
  virtual Result<Tally> arrive(std::string_view user, uint32_t rpm, const UsageWindows& windows) = 0;
  /// Takes back the request `arrive` counted last for `user`: it never reached the upstream.
  virtual Result<void> refund(std::string_view user, const UsageWindows& windows) = 0;
  /// Adds the tokens a request spent to its caller's minute, day and month.
  virtual Result<void> spend(std::string_view user, uint64_t tokens, const UsageWindows& windows) = 0;
  /// Whether the store answers, asked without counting anything.
  virtual Result<void> ping() = 0;
  /// Adds to the named counts of `user`'s requests on `day` ("2026-12-18"), one field each
  /// ("MODEL|requests"), kept long enough to answer for the past year. This replica's own usage
  /// file answers for it without a shared store, so the local counts keep none.
  virtual Result<void> add_usage(std::string_view user, std::string_view day, const UsageFields& fields) {
    (void)user, (void)day, (void)fields;
    return {};
  }
  /// The fields `add_usage` kept for each (user, day) of `keys`, in their order; a day nobody
  /// counted reads as no fields.
  virtual Result<std::vector<UsageFields>> read_usage(const std::vector<std::pair<std::string, std::string>>& keys) {
    return std::vector<UsageFields>(keys.size());
  }
  /// Where the counts are kept, for the log: never a password.
  virtual std::string where() const = 0;
};

/// The counts of one replica, in memory: requests a minute over a sliding minute, as a relay has
/// always counted them, and tokens over fixed windows, as the shared store counts them.
class LocalCounters final : public SharedCounters {
 public:
  Result<Tally> arrive(std::string_view user, uint32_t rpm, const UsageWindows& windows) override;
  Result<void> refund(std::string_view user, const UsageWindows& windows) override;
  Result<void> spend(std::string_view user, uint64_t tokens, const UsageWindows& windows) override;
  Result<void> ping() override { return {}; }
  std::string where() const override { return "this replica's memory"; }

 private:
  /// A count and the window it belongs to; a count of an earlier window reads as 0.
  struct Window {
    std::string label;
    uint64_t count = 0;
  };
  struct Spent {
    Window minute, day, month;
  };

  RateLimiter limiter_;
  std::mutex mutex_;
  /// Bounded by the keys file: one entry per caller, each with three windows.
  std::map<std::string, Spent, std::less<>> spent_;
};

}  // namespace brellix
