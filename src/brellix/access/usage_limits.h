#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "keys_table.h"
#include "shared_counters.h"

namespace brellix {

/// What a request meets while the shared counts cannot be asked: it goes on uncounted (`Open`), or
/// it is refused with 503 (`Closed`).
enum class CountsDown { Open, Closed };

/// What the limits decide of one request as it arrives.
struct LimitVerdict {
  enum class Kind {
    Admit,
    /// Over the requests or tokens a minute: 429 with Retry-After.
    TooFast,
    /// A day's or a month's tokens spent: the request fails with this message, which Codex shows.
    BudgetSpent,
    /// The shared counts do not answer and the relay refuses while they do not: 503.
    CountsDown,
  };
  Kind kind = Kind::Admit;
  std::chrono::seconds wait{0};
  /// What the caller hears.
  std::string message;
  /// What the log says of a refusal.
  std::string_view reason;
};

/// The message of a spent budget: "alice's budget of 2,000,000 tokens for 2026-12 is spent
/// (2,003,417); it resets 2027-01-01 00:00 UTC".
std::string budget_message(std::string_view user, uint64_t budget, std::string_view window, uint64_t spent,
                           std::chrono::system_clock::time_point resets);

/// Each caller's requests a minute, tokens a minute and tokens a day and a month, over the counts
/// of one replica or of a store every replica shares. When the store stops answering, requests go
/// on uncounted (or are refused, as `CountsDown` says) and the store is asked again at most once a
/// second; the first failure and the recovery are each told once.
class UsageLimits {
 public:
  using Clock = std::chrono::system_clock;
  /// Hears the counts go down (`up` false) and come back, with a line for the log.
  using StateSink = std::function<void(bool up, const std::string& line)>;
  static constexpr auto retry_every = std::chrono::seconds(1);

  UsageLimits(std::unique_ptr<SharedCounters> counters, CountsDown mode, StateSink sink);

  /// Asks the store once, as the relay starts.
  void probe(Clock::time_point now);
  /// Counts one request of `user` and decides it.
  LimitVerdict admit(std::string_view user, uint32_t rpm, const TokenLimits& tokens, Clock::time_point now);
  /// Takes back a request admitted with a limit on its requests a minute that never reached the upstream.
  void refund(std::string_view user, uint32_t rpm, Clock::time_point now);
  /// Counts the tokens a finished request spent.
  void spend(std::string_view user, uint64_t tokens, Clock::time_point now);

  /// What `user` has spent in the day and month `now` falls in, read without counting a request;
  /// absent while the counts do not answer.
  std::optional<Tally> spent(std::string_view user, Clock::time_point now);
  /// Adds to `user`'s usage of the UTC day `now` falls in, where every replica reads it.
  void count_usage(std::string_view user, const UsageFields& fields, Clock::time_point now);
  /// Reads the usage of each (user, day) of `keys`, as `SharedCounters::read_usage`.
  Result<std::vector<UsageFields>> read_usage(const std::vector<std::pair<std::string, std::string>>& keys);

  bool up() const;
  /// Where the counts are kept, for the log.
  std::string where() const { return counters_->where(); }

 private:
  /// Runs `call` unless the store is down and not yet due another try; true when it ran and worked.
  bool guarded(const std::function<Result<void>()>& call, Clock::time_point now);

  std::unique_ptr<SharedCounters> counters_;
  const CountsDown mode_;
  StateSink sink_;
  mutable std::mutex mutex_;
  bool up_ = true;
  Clock::time_point failed_at_{};
};

}  // namespace brellix
