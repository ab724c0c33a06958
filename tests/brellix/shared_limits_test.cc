// Replicas that share their callers' limits and budgets through one real redis-server, behind the
// real nginx: exact requests a minute across replicas, a day's budget spent across both, and a Redis
// that dies and comes back while requests go on; a relay that refuses while Redis is away, and the
// other ways of reaching Redis.
#include <filesystem>
#include <atomic>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "curl_call.h"
#include "fake_upstream.h"
#include "keys_table.h"
#include "nginx_front.h"
#include "raw_http.h"
#include "redis_counters.h"
#include "redis_server.h"
#include "relay_process.h"
#include "waiting.h"

namespace brellix::testing {
namespace shared_limits_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string upstream_key = "sk-upstream-shared-5d20";

// A stream whose usage is 11 input and 5 output tokens: 16 a request.
Reply sixteen_tokens() {
  json usage = {{"prompt_tokens", 11}, {"completion_tokens", 5}};
  return stream({delta_chunk({{"role", "assistant"}, {"content", "ok"}}, "stop"), json{{"choices", json::array()}, {"usage", usage}}});
}

struct Team {
  TempDir dir{std::filesystem::temp_directory_path().string()};
  std::string path = dir.file("keys");

  std::string add(const std::string& name, uint32_t rpm, TokenLimits tokens = {}) {
    auto key = add_key(path, name, false, rpm, 0, tokens);
    EXPECT_TRUE(key) << key.error().message();
    return key.value_or("");
  }
};

std::vector<std::string> replica_args(const Team& team, const RedisServer& redis) {
  return {"--listen", "127.0.0.1:0", "--keys-file", team.path, "--metrics-listen", "127.0.0.1:0", "--redis", redis.url()};
}

std::optional<RawAnswer> ask(uint16_t port, const std::string& request) {
  RawConnection connection(port);
  if (!connection.send(request)) return std::nullopt;
  return connection.read_answer(10s);
}

std::string stream_request(const std::string& key) {
  return raw_request("POST", "/v1/responses", "Authorization: Bearer " + key + "\r\n", user_request());
}

// The shared-state gauge as one replica shows it, or -1 when it shows none.
double shared_state(uint16_t port) {
  auto answer = ask(port, raw_request("GET", "/metrics", ""));
  if (!answer || answer->status != 200) return -1;
  size_t at = answer->body.find("\nbrellix_shared_state_up ");
  if (at == std::string::npos) return -1;
  return std::stod(answer->body.substr(at + 25));
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What Redis holds of a caller's tokens today, read as a replica reads it.
uint64_t day_tokens(const RedisServer& redis, const std::string& user) {
  RedisCounters counters(*parse_redis_url(redis.url()), 500ms);
  auto tally = counters.arrive(user, 0, usage_windows(std::chrono::system_clock::now()));
  return tally ? tally->day_tokens : 0;
}

// Counts a minute apart could both be admitted; a test that counts a minute starts early in one.
void wait_for_fresh_minute() {
  auto into = std::chrono::system_clock::now().time_since_epoch() % 60s;
  if (into > 45s) std::this_thread::sleep_for(60s - into + 100ms);
}

// How many of `user`'s requests a replica's log shows tokens counted for.
size_t counted_by(const RelayProcess& relay, const std::string& user) {
  size_t count = 0;
  std::istringstream lines(relay.log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" user=\"" + user + "\"") != std::string::npos && line.find(" tokens_in=") != std::string::npos) ++count;
  }
  return count;
}

// Two replicas sharing one redis-server, behind the shipped nginx site over TLS, as a team runs them.
class SharedBehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/openssl", "/usr/bin/curl"}) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed (see scripts/debian-test-packages.txt)";
    }
    ASSERT_TRUE(redis_.running()) << redis_.failure();
  }

  // Starts the replicas and nginx, once the test has written its keys.
  void start() {
    for (int i = 0; i < 2; ++i) {
      replicas_.push_back(std::make_unique<RelayProcess>(upstream_.base_url(), upstream_key, replica_args(team_, redis_)));
      ASSERT_NE(replicas_.back()->port(), 0) << replicas_.back()->log();
    }
    nginx_ = std::make_unique<NginxFront>(front_, read_file(std::string(SOURCE_DIR) + "/deploy/nginx/brellix.conf"),
                                          std::vector<uint16_t>{replicas_[0]->port(), replicas_[1]->port()});
    ASSERT_EQ(nginx_->error(), "");
  }

  CurlAnswer send(const std::string& key) {
    return CurlCall(front_, "https://127.0.0.1:" + std::to_string(nginx_->port()) + "/v1/responses", key, user_request())
        .finish();
  }

  RedisServer redis_;
  FakeUpstream upstream_{[](const json&, size_t) { return sixteen_tokens(); }, 16};
  Team team_;
  TempDir front_{std::filesystem::temp_directory_path().string()};
  std::vector<std::unique_ptr<RelayProcess>> replicas_;
  std::unique_ptr<NginxFront> nginx_;
};

TEST_F(SharedBehindNginx, RequestsAMinuteAreExactAcrossReplicas) {
  std::string alice = team_.add("alice", 3);
  std::string bob = team_.add("bob", 0);
  ASSERT_NO_FATAL_FAILURE(start());
  wait_for_fresh_minute();

  int admitted = 0;
  for (int i = 0; i < 8; ++i) {
    CurlAnswer answer = send(alice);
    if (answer.status == 200) {
      ++admitted;
      continue;
    }
    EXPECT_EQ(answer.status, 429) << answer.body;
    EXPECT_NE(answer.body.find("alice makes more than 3 requests a minute"), std::string::npos) << answer.body;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(answer.head, match, std::regex("\r\nRetry-After: (\\d+)\r\n", std::regex::icase)))
        << answer.head;
    EXPECT_GE(std::stoi(match[1]), 1);
    EXPECT_LE(std::stoi(match[1]), 60);
  }
  EXPECT_EQ(admitted, 3);
  // nginx gave alice's requests to both replicas, each of which alone would have let three through.
  for (const auto& replica : replicas_) {
    EXPECT_NE(replica->log().find(" user=\"alice\""), std::string::npos) << replica->log();
  }
  // Nobody else is counted against alice's minute.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send(bob).status, 200);
  EXPECT_EQ(upstream_.chat_requests().size(), 7u);
  for (const auto& replica : replicas_) {
    EXPECT_NE(replica->log().find("limits and budgets are counted in " + redis_.url() + "/0"), std::string::npos)
        << replica->log();
  }
}

TEST_F(SharedBehindNginx, ADayBudgetIsSpentAcrossReplicas) {
  // 16 tokens a request: admitted at 0, 16, 32 and 48 spent, refused from 64.
  std::string alice = team_.add("alice", 0, {.day = 50});
  ASSERT_NO_FATAL_FAILURE(start());

  int admitted = 0;
  std::vector<std::string> refusals;
  for (int i = 0; i < 6; ++i) {
    UsageWindows today = usage_windows(std::chrono::system_clock::now());
    CurlAnswer answer = send(alice);
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::vector<json> events = HttpAnswer{200, "text/event-stream", answer.body}.events();
    ASSERT_FALSE(events.empty()) << answer.body;
    if (events.back().value("type", "") == "response.completed") {
      ++admitted;
      // Tokens count once the stream has ended, a moment after its last byte.
      ASSERT_TRUE(wait_until([&] { return day_tokens(redis_, "alice") == 16u * admitted; })) << day_tokens(redis_, "alice");
      continue;
    }
    json error = events.back()["response"]["error"];
    EXPECT_EQ(events.back().value("type", ""), "response.failed") << answer.body;
    EXPECT_EQ(error.value("code", ""), "invalid_prompt");
    std::string message = error.value("message", "");
    refusals.push_back(message);
    UsageWindows after = usage_windows(std::chrono::system_clock::now());
    EXPECT_TRUE(message == budget_message("alice", 50, today.day, 64, today.day_end) ||
                message == budget_message("alice", 50, after.day, 64, after.day_end))
        << message;
  }
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(refusals.size(), 2u);
  // Both replicas served part of the budget, so neither could have refused on its own count.
  for (const auto& replica : replicas_) EXPECT_GT(counted_by(*replica, "alice"), 0u) << replica->log();
  EXPECT_EQ(upstream_.chat_requests().size(), 4u);
}

TEST_F(SharedBehindNginx, ARedisThatDiesDuringTrafficIsServedPastAndCountedAgainWhenItReturns) {
  std::string alice = team_.add("alice", 1);
  // carol's requests are counted, and never limited by what is counted.
  std::string carol = team_.add("carol", 0, {.day = 1'000'000});
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint16_t> metrics;
  for (const auto& replica : replicas_) {
    metrics.push_back(replica->metrics_port());
    ASSERT_NE(metrics.back(), 0) << replica->log();
    EXPECT_EQ(shared_state(metrics.back()), 1);
  }
  auto both_say = [&](double state) {
    return std::ranges::all_of(metrics, [&](uint16_t port) { return shared_state(port) == state; });
  };
  wait_for_fresh_minute();
  EXPECT_EQ(send(alice).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::thread traffic([&] {
    while (!stop) {
      CurlAnswer answer = send(carol);
      ++sent;
      bool completed = answer.status == 200 && answer.body.find("response.completed") != std::string::npos;
      if (!completed) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::to_string(answer.status) + " " + answer.body);
      }
    }
  });
  ASSERT_TRUE(wait_until([&] { return sent >= 4; }, 20s));
  redis_.kill();
  // Past alice's one request a minute: uncounted while Redis is away, every one is served.
  for (int i = 0; i < 3; ++i) {
    CurlAnswer answer = send(alice);
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  EXPECT_TRUE(wait_until([&] { return both_say(0); }, 10s));
  for (const auto& replica : replicas_) {
    auto ready = ask(replica->port(), raw_request("GET", "/readyz", ""));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
  }
  int sent_while_down = sent;

  ASSERT_TRUE(redis_.restart()) << redis_.failure();
  // Each replica asks again at most once a second, as requests come.
  EXPECT_TRUE(wait_until([&] { return both_say(1); }, 15s));
  EXPECT_TRUE(wait_until([&] { return day_tokens(redis_, "carol") > 0; }));
  stop = true;
  traffic.join();
  EXPECT_GT(sent_while_down, 4);
  std::lock_guard lock(failures_mutex);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << sent << " failed, the first: " << failures.front();

  const std::string down = "shared limits and budgets in " + redis_.url() + "/0 do not answer";
  const std::string back = "shared limits and budgets in " + redis_.url() + "/0 answer again; counting resumes";
  for (const auto& replica : replicas_) {
    std::string log = replica->log();
    EXPECT_EQ(occurrences(log, down), 1u) << log;
    EXPECT_EQ(occurrences(log, back), 1u) << log;
  }
}

// --redis-failure closed: while Redis is away, a caller with limits is told to come back rather
// than served uncounted; a caller without limits has nothing to count and is served.
TEST(SharedLimits, AClosedRelayRefusesCallersWithLimitsWhileRedisIsAway) {
  RedisServer redis;
  ASSERT_TRUE(redis.running()) << redis.failure();
  FakeUpstream upstream([](const json&, size_t) { return sixteen_tokens(); });
  Team team;
  std::string alice = team.add("alice", 0, {.day = 1000});
  std::string bob = team.add("bob", 0);
  std::vector<std::string> args = replica_args(team, redis);
  args.insert(args.end(), {"--redis-failure", "closed"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  auto first = ask(relay.port(), stream_request(alice));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);

  redis.kill();
  for (int i = 0; i < 2; ++i) {
    auto refused = ask(relay.port(), stream_request(alice));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << refused->body;
    EXPECT_NE(refused->head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused->head;
    EXPECT_NE(refused->body.find("this relay's limits and budgets cannot be counted now; try again shortly"),
              std::string::npos)
        << refused->body;
  }
  auto unlimited = ask(relay.port(), stream_request(bob));
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->status, 200);
  EXPECT_EQ(upstream.chat_requests().size(), 2u);
  EXPECT_TRUE(relay.wait_log("do not answer")) << relay.log();
  EXPECT_NE(relay.log().find("; until they do, requests are refused with 503"), std::string::npos) << relay.log();

  ASSERT_TRUE(redis.restart()) << redis.failure();
  EXPECT_TRUE(wait_until(
      [&] {
        auto answer = ask(relay.port(), stream_request(alice));
        return answer && answer->status == 200;
      },
      10s))
      << relay.log();
}

// The other ways to reach Redis: a password, given in the environment so that no process list
// shows it, and a unix socket. The log names where the relay counts, never the password.
TEST(SharedLimits, APasswordAndAUnixSocketReachRedis) {
  const std::string password = "redis-pass-7f31";
  struct Case {
    const char* name;
    RedisServer::Options options;
    std::string shown;  // how the log names the server, filled in below
  };
  std::vector<Case> cases = {{"password", {.password = password}, ""}, {"unix socket", {.unix_socket = true}, ""}};
  FakeUpstream upstream([](const json&, size_t) { return sixteen_tokens(); });
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis(c.options);
    ASSERT_TRUE(redis.running()) << redis.failure();
    c.shown = c.options.unix_socket ? redis.url() : "redis://127.0.0.1:" + std::to_string(redis.port()) + "/0";
    Team team;
    std::string alice = team.add("alice", 1);
    RelayProcess relay(upstream.base_url(), upstream_key,
                       {"--listen", "127.0.0.1:0", "--keys-file", team.path, "--metrics-listen", "127.0.0.1:0"},
                       {"BRELLIX_REDIS_URL=" + redis.url()});
    ASSERT_NE(relay.port(), 0) << relay.log();
    auto admitted = ask(relay.port(), stream_request(alice));
    auto refused = ask(relay.port(), stream_request(alice));
    ASSERT_TRUE(admitted && refused);
    EXPECT_EQ(admitted->status, 200) << admitted->body;
    EXPECT_EQ(refused->status, 429) << refused->body;
    std::string log = relay.log();
    EXPECT_NE(log.find("limits and budgets are counted in " + c.shown + ", shared"), std::string::npos) << log;
    EXPECT_EQ(log.find("do not answer"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
  }

  // A wrong password is an error that says so, and does not repeat the password it was given.
  RedisServer guarded({.password = password});
  ASSERT_TRUE(guarded.running()) << guarded.failure();
  auto address = parse_redis_url("redis://:not-" + password + "@127.0.0.1:" + std::to_string(guarded.port()));
  ASSERT_TRUE(address) << address.error().message();
  auto ping = RedisCounters(*address, 500ms).ping();
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().message().find("authenticating"), std::string::npos) << ping.error().message();
  EXPECT_EQ(ping.error().message().find(password), std::string::npos) << ping.error().message();
}

// GET /v1/usage through either replica sums what both counted, by the counts they share.
TEST(SharedLimits, UsageIsSummedFromTheSharedCounts) {
  RedisServer redis;
  ASSERT_TRUE(redis.running()) << redis.failure();
  FakeUpstream upstream([](const json&, size_t) { return sixteen_tokens(); });
  Team team;
  std::string alice = team.add("alice", 0, {.month = 1000});
  std::string bob = team.add("bob", 0);
  auto admin = add_key(team.path, "root", true, 0, 0, {});
  ASSERT_TRUE(admin) << admin.error().message();
  RelayProcess one(upstream.base_url(), upstream_key, replica_args(team, redis));
  RelayProcess two(upstream.base_url(), upstream_key, replica_args(team, redis));
  ASSERT_NE(one.port(), 0) << one.log();
  ASSERT_NE(two.port(), 0) << two.log();

  EXPECT_EQ(post(one.port(), "/v1/responses", user_request(), alice).status, 200);
  // Counted before the next starts, so that the replica counting that one reads both.
  ASSERT_TRUE(wait_until([&] { return day_tokens(redis, "alice") == 16; }));
  EXPECT_EQ(post(two.port(), "/v1/responses", user_request(), alice).status, 200);
  EXPECT_EQ(post(two.port(), "/v1/responses", user_request(), bob).status, 200);
  // The usage is counted as the tokens are, once each stream has ended.
  ASSERT_TRUE(wait_until([&] { return day_tokens(redis, "alice") == 32 && day_tokens(redis, "bob") == 16; }));
  UsageWindows today = usage_windows(std::chrono::system_clock::now());

  HttpAnswer mine = get(one.port(), "/v1/usage?by=model", alice);
  ASSERT_EQ(mine.status, 200) << mine.body;
  json document = json::parse(mine.body);
  EXPECT_EQ(document["scope"], "shared");
  EXPECT_EQ(document["user"], "alice");
  EXPECT_EQ(document["rows"].dump(),
            R"([{"cached":0,"failures":0,"model":"m1","reasoning":0,"requests":2,"tokens_in":22,"tokens_out":10}])");
  json budgets = document["budgets"];
  ASSERT_EQ(budgets.size(), 1u) << budgets.dump();
  EXPECT_EQ(budgets[0].dump(), json({{"window", "month"}, {"period", today.month}, {"tokens", 1000}, {"spent", 32},
                                     {"left", 968}}).dump());

  HttpAnswer theirs = get(two.port(), "/v1/usage?by=user", *admin);
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  json everyone = json::parse(theirs.body)["rows"];
  ASSERT_EQ(everyone.size(), 2u) << everyone.dump();
  EXPECT_EQ(everyone[0]["user"], "alice");
  EXPECT_EQ(everyone[0]["requests"], 2);
  EXPECT_EQ(everyone[1]["user"], "bob");
  EXPECT_EQ(everyone[1]["tokens_in"], 11);

  // The replica that counted alice's second request shows the share of her budget the two spent;
  // bob has no budget and no such series.
  uint16_t two_metrics = two.metrics_port();
  ASSERT_NE(two_metrics, 0) << two.log();
  std::string exposition;
  EXPECT_TRUE(wait_until([&] {
    auto answer = ask(two_metrics, raw_request("GET", "/metrics", ""));
    exposition = answer ? answer->body : "";
    return exposition.find("brellix_budget_used_ratio{user=\"alice\",window=\"month\"} 0.032\n") != std::string::npos;
  })) << exposition;
  EXPECT_EQ(exposition.find("brellix_budget_used_ratio{user=\"bob\""), std::string::npos) << exposition;

  HttpAnswer prying = get(one.port(), "/v1/usage?user=bob", alice);
  EXPECT_EQ(prying.status, 403) << prying.body;
  EXPECT_NE(prying.body.find("alice may read their own usage alone"), std::string::npos) << prying.body;

  // Without its shared counts a replica cannot say what everyone spent, and says so rather than
  // answering with its own part of it.
  redis.kill();
  HttpAnswer unread = get(one.port(), "/v1/usage", alice);
  EXPECT_EQ(unread.status, 503) << unread.body;
  EXPECT_NE(unread.body.find("usage cannot be read now"), std::string::npos) << unread.body;
}

}  // namespace shared_limits_test
}  // namespace brellix::testing
