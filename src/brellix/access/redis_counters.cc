/*
 * Keeps callers' request, token and usage counts in Redis, so that relays using the same server
 * share them. Each operation builds a list of commands, and run() sends it as one pipeline on a
 * pooled or new connection and returns the last reply alone. The counting and reading operations
 * wrap their commands in MULTI and EXEC, so that this last reply holds all their results.
 * connect() authenticates and selects the database before a connection is used. The mutex guards
 * only the idle pool and is not held during network calls.
 */
#include "redis_counters.h"

// hiredis (Debian's libhiredis-dev, Homebrew's hiredis) speaks the protocol; its synchronous calls
// with a socket timeout are all the limits need, one short pipeline per request.
#include <hiredis.h>

#include <charconv>

#include <fmt/format.h>

namespace brellix {

using varnel::fail;

namespace {

// This bounds the idle connections, not the open ones: under load more may be in use, and those
// that find the pool full on return are closed.
constexpr size_t max_idle = 4;
// A minute's counter outlives its minute a little, for a replica whose clock is a few seconds behind.
constexpr int64_t minute_expiry = 120;
// A day's or month's counter is kept an hour past its end, for the same reason.
constexpr int64_t window_margin = 3600;

using ReplyPtr = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// Errors show this form instead of the URL they were given, which may hold a password.
constexpr std::string_view url_shape = "expected redis://[:PASSWORD@]HOST:PORT[/DB] or unix:///PATH";

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: `6379x` fails because parsing stops at the x.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A day's usage is kept past a year, so that a year's report can still be summed from it.
constexpr int64_t usage_expiry = 400 * 24 * 3600;
// Days of usage read in one round trip: a month of a team in a few, each short of the time limit.
constexpr size_t usage_batch = 64;

// The caller's name between braces: a Redis Cluster keeps every key with the same braced part in
// one slot, which a MULTI over a caller's counters needs.
std::string counter(std::string_view kind, std::string_view user, std::string_view window) {
  // In a format string a doubled brace prints one, so kind `tpm`, user `bob` and window `W` give
  // `brellix:tpm:{bob}:W`.
  return fmt::format("brellix:{}:{{{}}}:{}", kind, user, window);
}

// INCR answers with an integer, while MGET and HGETALL give numbers as strings. A counter that
// does not exist comes as nil and reads as 0, and so does a negative count.
uint64_t count_of(const redisReply* reply) {
  if (reply == nullptr) return 0;
  if (reply->type == REDIS_REPLY_INTEGER) return reply->integer > 0 ? static_cast<uint64_t>(reply->integer) : 0;
  uint64_t value = 0;
  if (reply->type == REDIS_REPLY_STRING && parse_number(std::string_view(reply->str, reply->len), value)) return value;
  return 0;
}

}  // namespace

std::string RedisAddress::text() const {
  if (!socket.empty()) return fmt::format("unix://{}", socket);
  std::string shown = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  return fmt::format("redis://{}:{}/{}", shown, port, db);
}

Result<RedisAddress> parse_redis_url(std::string_view url) {
  RedisAddress address;
  if (url.starts_with("unix://")) {
    address.socket = std::string(url.substr(7));
    if (!address.socket.starts_with('/')) return fail("invalid Redis URL: the socket's path must be absolute; {}", url_shape);
    return address;
  }
  if (!url.starts_with("redis://")) return fail("invalid Redis URL: {}", url_shape);
  std::string_view rest = url.substr(8);
  // The last '@' ends the password, which may therefore contain '@' and '/' itself.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Redis 6's ACL users are not taken: the relay authenticates with a password alone.
    if (!user_info.starts_with(':')) return fail("invalid Redis URL: the password goes after a colon, as :PASSWORD@; {}", url_shape);
    address.password = std::string(user_info.substr(1));
    if (address.password.empty()) return fail("invalid Redis URL: an empty password; {}", url_shape);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view();
  // The database may be left out, with or without the slash; address.db then keeps its default.
  if (!path.empty() && !parse_number(path, address.db)) return fail("invalid Redis URL: the database must be a number; {}", url_shape);
  size_t colon = authority.rfind(':');
  // The last colon may belong to the IPv6 address: in `[::1]` it is at 2 and the bracket at 4, so
  // there is no port. In `[::1]:6379` the colon comes after the bracket.
  if (colon == std::string_view::npos || (authority.starts_with('[') && authority.rfind(']') > colon)) {
    return fail("invalid Redis URL: the port is missing; {}", url_shape);
  }
  std::string_view host = authority.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail("invalid Redis URL: the host is missing; {}", url_shape);
  // Parsed wider than the port's own type and checked before the cast, so 70000 is refused and not
  // cut down to 16 bits.
  uint32_t port = 0;
  if (!parse_number(authority.substr(colon + 1), port) || port == 0 || port > 65535) {
    return fail("invalid Redis URL: the port must be a number from 1 to 65535; {}", url_shape);
  }
  address.host = std::string(host);
  address.port = static_cast<uint16_t>(port);
  return address;
}

// Owns the hiredis context: dropping a Connection closes its socket, on error paths too.
struct RedisCounters::Connection {
  redisContext* context = nullptr;
  ~Connection() {
    if (context != nullptr) redisFree(context);
  }
};

// Owns the reply with its nested elements; pointers taken from it are valid only while it lives.
struct RedisCounters::Reply {
  ReplyPtr reply{nullptr, freeReplyObject};
};

RedisCounters::RedisCounters(RedisAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

// Defined here because destroying the pooled connections needs the complete Connection type.
RedisCounters::~RedisCounters() = default;

Result<std::unique_ptr<RedisCounters::Connection>> RedisCounters::connect() const {
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500 * 1000 = 500000.
  timeval limit{.tv_sec = static_cast<time_t>(timeout_.count() / 1000),
                .tv_usec = static_cast<suseconds_t>(timeout_.count() % 1000 * 1000)};
  auto connection = std::make_unique<Connection>();
  connection->context = address_.socket.empty() ? redisConnectWithTimeout(address_.host.c_str(), address_.port, limit)
                                                 : redisConnectUnixWithTimeout(address_.socket.c_str(), limit);
  if (connection->context == nullptr) return fail("connecting: out of memory");
  // hiredis reports most connection failures in a context that still has to be freed, which
  // Connection does.
  if (connection->context->err != 0) return fail("connecting: {}", connection->context->errstr);
  // The limit passed above covers connecting; this one covers the reads and writes after it, so a
  // server that stops answering cannot hold a request for good.
  redisSetTimeout(connection->context, limit);
  // Sends one command and waits for its answer. Without lengths, hiredis measures each argument as
  // a C string. A null reply means the connection failed; an error reply means the server refused
  // the command.
  auto ask = [&](std::vector<const char*> argv) -> Result<void> {
    auto* raw = static_cast<redisReply*>(redisCommandArgv(connection->context, static_cast<int>(argv.size()), argv.data(), nullptr));
    ReplyPtr reply(raw, freeReplyObject);
    if (!reply) return fail("{}", connection->context->errstr);
    if (reply->type == REDIS_REPLY_ERROR) return fail("{}", std::string_view(reply->str, reply->len));
    return {};
  };
  if (!address_.password.empty()) {
    if (auto auth = ask({"AUTH", address_.password.c_str()}); !auth) {
      return std::unexpected(std::move(auth.error()).context("authenticating"));
    }
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (address_.db != 0) {
    std::string db = std::to_string(address_.db);
    if (auto select = ask({"SELECT", db.c_str()}); !select) {
      return std::unexpected(std::move(select.error()).context(fmt::format("selecting database {}", db)));
    }
  }
  return connection;
}

// `commands` must not be empty, since the last reply is read without a check. Error replies before
// the last are not looked at: when a command cannot be queued after MULTI, EXEC itself answers
// with an error.
Result<RedisCounters::Reply> RedisCounters::run(const std::vector<std::vector<std::string>>& commands) {
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // Taken out of the pool, the connection belongs to this call alone and can be used without
      // the lock.
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // One try on a pooled connection, which a restarted server has closed, then one on a new one.
  bool pooled = connection != nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connection) {
      auto opened = connect();
      if (!opened) {
        std::lock_guard lock(mutex_);
        // If the server cannot be reached, the idle connections to it are taken for dead as well.
        idle_.clear();
        return std::unexpected(opened.error());
      }
      connection = std::move(*opened);
      pooled = false;
    }
    redisContext* context = connection->context;
    // Appending only fills the output buffer; the first redisGetReply() sends it all, so the list
    // costs one round trip. The sizes let a word hold any bytes.
    for (const auto& command : commands) {
      std::vector<const char*> argv;
      std::vector<size_t> sizes;
      for (const std::string& word : command) {
        argv.push_back(word.data());
        sizes.push_back(word.size());
      }
      redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), sizes.data());
    }
    Reply last;
    bool broken = false;
    // Every reply must be read, even though only the last is kept: one left behind would be taken
    // for the answer to the next caller's command.
    for (size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(context, &raw) != REDIS_OK) {
        broken = true;
        break;
      }
      last.reply.reset(static_cast<redisReply*>(raw));
    }
    if (broken) {
      // Copied first, because the reset frees the context that holds the text.
      std::string why = context->errstr;
      connection.reset();
      // The connection is now null, so the next round opens a new one; a failure on a new
      // connection ends the call here.
      if (pooled) continue;
      std::lock_guard lock(mutex_);
      idle_.clear();
      return fail("{}", why.empty() ? "no answer" : why);
    }
    {
      std::lock_guard lock(mutex_);
      // An error reply still leaves the connection in step, so it goes back to the pool before the
      // reply's type is checked.
      if (idle_.size() < max_idle) idle_.push_back(std::move(connection));
    }
    if (last.reply->type == REDIS_REPLY_ERROR) return fail("{}", std::string_view(last.reply->str, last.reply->len));
    return last;
  }
  return fail("no answer");
}

// Counts the request and reads the token totals in one transaction. With an `rpm` of 0 no request
// is counted, and the tokens are still read.
Result<Tally> RedisCounters::arrive(std::string_view user, uint32_t rpm, const UsageWindows& windows) {
  std::vector<std::vector<std::string>> commands = {{"MULTI"}};
  std::string requests = counter("rpm", user, windows.minute);
  if (rpm > 0) {
    commands.push_back({"INCR", requests});
    // Set in the same transaction as the count, so that no counter is left without an expiry.
    commands.push_back({"EXPIRE", requests, std::to_string(minute_expiry)});
  }
  commands.push_back({"MGET", counter("tpm", user, windows.minute), counter("tokens_day", user, windows.day),
                      counter("tokens_month", user, windows.month)});
  commands.push_back({"EXEC"});
  auto done = run(commands);
  if (!done) return std::unexpected(std::move(done.error()).context("counting a request"));
  const redisReply* exec = done->reply.get();
  // EXEC answers with one element per queued command: INCR, EXPIRE and MGET, or MGET alone.
  size_t expected = rpm > 0 ? 3 : 1;
  if (exec->type != REDIS_REPLY_ARRAY || exec->elements != expected) return fail("counting a request: an unexpected answer");
  Tally tally;
  // The count includes this request: at a limit of 60 the 60th passes and the 61st is told to wait
  // until the minute's end.
  if (rpm > 0 && count_of(exec->element[0]) > rpm) {
    tally.rpm_wait = std::chrono::seconds(windows.seconds_until(windows.minute_end));
  }
  // MGET is queued last, so its answer is element 2 with a limit and element 0 without; its values
  // come in the order of its keys.
  const redisReply* tokens = exec->element[expected - 1];
  if (tokens->type != REDIS_REPLY_ARRAY || tokens->elements != 3) return fail("reading tokens: an unexpected answer");
  tally.minute_tokens = count_of(tokens->element[0]);
  tally.day_tokens = count_of(tokens->element[1]);
  tally.month_tokens = count_of(tokens->element[2]);
  return tally;
}

// Needs the same windows as the arrive() it undoes, or it would lower another minute's counter.
// The expiry is set again because DECR creates a missing counter, which would then never expire.
Result<void> RedisCounters::refund(std::string_view user, const UsageWindows& windows) {
  std::string requests = counter("rpm", user, windows.minute);
  auto done = run({{"MULTI"}, {"DECR", requests}, {"EXPIRE", requests, std::to_string(minute_expiry)}, {"EXEC"}});
  if (!done) return std::unexpected(std::move(done.error()).context("taking back a request"));
  return {};
}

// Checks no limit: the totals raised here are what later arrive() calls return.
Result<void> RedisCounters::spend(std::string_view user, uint64_t tokens, const UsageWindows& windows) {
  std::string amount = std::to_string(tokens);
  std::string minute = counter("tpm", user, windows.minute);
  std::string day = counter("tokens_day", user, windows.day);
  std::string month = counter("tokens_month", user, windows.month);
  // One transaction keeps the three totals in step. With 10 hours of the day left, its counter
  // expires in 36000 + 3600 = 39600 seconds.
  auto done = run({{"MULTI"},
                   {"INCRBY", minute, amount},
                   {"EXPIRE", minute, std::to_string(minute_expiry)},
                   {"INCRBY", day, amount},
                   {"EXPIRE", day, std::to_string(windows.seconds_until(windows.day_end) + window_margin)},
                   {"INCRBY", month, amount},
                   {"EXPIRE", month, std::to_string(windows.seconds_until(windows.month_end) + window_margin)},
                   {"EXEC"}});
  if (!done) return std::unexpected(std::move(done.error()).context("counting tokens"));
  return {};
}

Result<void> RedisCounters::add_usage(std::string_view user, std::string_view day, const UsageFields& fields) {
  if (fields.empty()) return {};
  // read_usage() builds the same key, so the two formats must change together.
  std::string key = fmt::format("brellix:usage:{{{}}}:{}", user, day);
  std::vector<std::vector<std::string>> commands = {{"MULTI"}};
  // HINCRBY adds on the server, so amounts from several relays sum up and do not overwrite each
  // other.
  for (const auto& [field, amount] : fields) commands.push_back({"HINCRBY", key, field, std::to_string(amount)});
  commands.push_back({"EXPIRE", key, std::to_string(usage_expiry)});
  commands.push_back({"EXEC"});
  auto done = run(commands);
  if (!done) return std::unexpected(std::move(done.error()).context("counting usage"));
  return {};
}

// Result i belongs to keys[i]; callers can pair them by position. One failed batch fails the whole
// read.
Result<std::vector<UsageFields>> RedisCounters::read_usage(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<UsageFields> read;
  // 150 keys go out in batches of 64, 64 and 22, each its own transaction, so the result is not
  // one snapshot of all keys.
  for (size_t start = 0; start < keys.size(); start += usage_batch) {
    size_t end = std::min(keys.size(), start + usage_batch);
    std::vector<std::vector<std::string>> commands = {{"MULTI"}};
    for (size_t i = start; i < end; ++i) {
      commands.push_back({"HGETALL", fmt::format("brellix:usage:{{{}}}:{}", keys[i].first, keys[i].second)});
    }
    commands.push_back({"EXEC"});
    auto done = run(commands);
    if (!done) return std::unexpected(std::move(done.error()).context("reading usage"));
    const redisReply* exec = done->reply.get();
    if (exec->type != REDIS_REPLY_ARRAY || exec->elements != end - start) return fail("reading usage: an unexpected answer");
    for (size_t i = 0; i < exec->elements; ++i) {
      const redisReply* hash = exec->element[i];
      UsageFields fields;
      // A hash comes as field, value, field, value...
      if (hash->type == REDIS_REPLY_ARRAY) {
        for (size_t j = 0; j + 1 < hash->elements; j += 2) {
          const redisReply* field = hash->element[j];
          if (field->type != REDIS_REPLY_STRING) continue;
          fields.emplace_back(std::string(field->str, field->len), static_cast<int64_t>(count_of(hash->element[j + 1])));
        }
      }
      // Added even when empty, as for a day without usage, to keep the positions aligned with
      // `keys`.
      read.push_back(std::move(fields));
    }
  }
  return read;
}

// Goes through run(), so with no idle connection it also tries connecting, the password and the
// database.
Result<void> RedisCounters::ping() {
  auto done = run({{"PING"}});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace brellix
