#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "shared_counters.h"

struct redisContext;

namespace brellix {

using varnel::Result;

/// A Redis server as `--redis` names it: `redis://[:PASSWORD@]HOST:PORT[/DB]` or
/// `unix:///PATH/TO/SOCKET`.
struct RedisAddress {
  /// Empty for a socket.
  std::string host;
  uint16_t port = 0;
  /// The socket's path; empty for TCP.
  std::string socket;
  /// Never logged nor shown: `text()` leaves it out.
  std::string password;
  uint32_t db = 0;

  /// The address without its password, for the log: "redis://127.0.0.1:6379/0", "unix:///run/redis.sock".
  std::string text() const;
};

/// Reads a Redis URL. An error says what is wrong with it without repeating it: it may hold a password.
Result<RedisAddress> parse_redis_url(std::string_view url);

/// The counts every replica shares, in Redis: a request a minute is one INCR of the caller's
/// minute, tokens an INCRBY of their minute, day and month, each counter expiring after its window.
/// Connections are pooled, and every call gives up after `timeout`.
class RedisCounters final : public SharedCounters {
 public:
  explicit RedisCounters(RedisAddress address, std::chrono::milliseconds timeout = std::chrono::milliseconds(50));
  ~RedisCounters() override;
  RedisCounters(const RedisCounters&) = delete;
  RedisCounters& operator=(const RedisCounters&) = delete;

  Result<Tally> arrive(std::string_view user, uint32_t rpm, const UsageWindows& windows) override;
  Result<void> refund(std::string_view user, const UsageWindows& windows) override;
  Result<void> spend(std::string_view user, uint64_t tokens, const UsageWindows& windows) override;
  Result<void> ping() override;
  Result<void> add_usage(std::string_view user, std::string_view day, const UsageFields& fields) override;
  Result<std::vector<UsageFields>> read_usage(const std::vector<std::pair<std::string, std::string>>& keys) override;
  std::string where() const override { return address_.text(); }

 private:
  struct Connection;
  struct Reply;
  /// Sends `commands` in one write and reads their replies; the last reply is returned.
  Result<Reply> run(const std::vector<std::vector<std::string>>& commands);
  Result<std::unique_ptr<Connection>> connect() const;

  const RedisAddress address_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  /// Idle connections, at most a few: a call takes one or opens one, and gives it back when it worked.
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace brellix
