// Replicas that share their callers' limits and budgets through one real redis-server: exact
// requests a minute across replicas, a day's budget spent on one replica refused on the other, and
// a Redis that dies and comes back while requests go on.
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "keys_table.h"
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

std::string model_request() {
  return json{{"model", "m1"},
              {"stream", true},
              {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "hi"}}}}}}}}
      .dump();
}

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
  return raw_request("POST", "/v1/responses", "Authorization: Bearer " + key + "\r\n", model_request());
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

TEST(SharedLimits, RequestsAMinuteAreExactAcrossReplicas) {
  RedisServer redis;
  ASSERT_TRUE(redis.running()) << redis.failure();
  FakeUpstream upstream([](const json&, size_t) { return sixteen_tokens(); });
  Team team;
  std::string alice = team.add("alice", 3);
  std::string bob = team.add("bob", 0);
  RelayProcess one(upstream.base_url(), upstream_key, replica_args(team, redis));
  RelayProcess two(upstream.base_url(), upstream_key, replica_args(team, redis));
  ASSERT_NE(one.port(), 0) << one.log();
  ASSERT_NE(two.port(), 0) << two.log();
  wait_for_fresh_minute();

  int admitted = 0;
  for (int i = 0; i < 8; ++i) {
    auto answer = ask(i % 2 == 0 ? one.port() : two.port(), stream_request(alice));
    ASSERT_TRUE(answer);
    if (answer->status == 200) {
      ++admitted;
      continue;
    }
    EXPECT_EQ(answer->status, 429);
    EXPECT_NE(answer->body.find("alice makes more than 3 requests a minute"), std::string::npos) << answer->body;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(answer->head, match, std::regex("\r\nRetry-After: (\\d+)\r\n"))) << answer->head;
    EXPECT_GE(std::stoi(match[1]), 1);
    EXPECT_LE(std::stoi(match[1]), 60);
  }
  EXPECT_EQ(admitted, 3);
  // Nobody else is counted against alice's minute.
  for (int i = 0; i < 4; ++i) {
    auto answer = ask(i % 2 == 0 ? one.port() : two.port(), stream_request(bob));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(upstream.chat_requests().size(), 7u);
  for (const RelayProcess* relay : {&one, &two}) {
    EXPECT_NE(relay->log().find("limits and budgets are counted in " + redis.url() + "/0"), std::string::npos)
        << relay->log();
  }
}

TEST(SharedLimits, ADayBudgetSpentOnOneReplicaIsSpentOnTheOther) {
  RedisServer redis;
  ASSERT_TRUE(redis.running()) << redis.failure();
  FakeUpstream upstream([](const json&, size_t) { return sixteen_tokens(); });
  Team team;
  std::string alice = team.add("alice", 0, {.day = 20});
  RelayProcess one(upstream.base_url(), upstream_key, replica_args(team, redis));
  RelayProcess two(upstream.base_url(), upstream_key, replica_args(team, redis));
  ASSERT_NE(one.port(), 0) << one.log();
  ASSERT_NE(two.port(), 0) << two.log();

  // Tokens count once the stream has ended, a moment after its last byte.
  EXPECT_EQ(post(one.port(), "/v1/responses", model_request(), alice).status, 200);
  ASSERT_TRUE(wait_until([&] { return day_tokens(redis, "alice") == 16; }));
  EXPECT_EQ(post(two.port(), "/v1/responses", model_request(), alice).status, 200);
  ASSERT_TRUE(wait_until([&] { return day_tokens(redis, "alice") == 32; }));

  UsageWindows before = usage_windows(std::chrono::system_clock::now());
  HttpAnswer refused = post(one.port(), "/v1/responses", model_request(), alice);
  UsageWindows after = usage_windows(std::chrono::system_clock::now());
  EXPECT_EQ(refused.status, 200);
  std::vector<json> events = refused.events();
  ASSERT_FALSE(events.empty()) << refused.body;
  const json& last = events.back();
  EXPECT_EQ(last.value("type", ""), "response.failed") << last.dump();
  json error = last["response"]["error"];
  EXPECT_EQ(error.value("code", ""), "invalid_prompt");
  auto expected = [](const UsageWindows& windows) {
    return budget_message("alice", 20, windows.day, 32, windows.day_end);
  };
  std::string message = error.value("message", "");
  EXPECT_TRUE(message == expected(before) || message == expected(after)) << message;
  EXPECT_NE(message.find("alice's budget of 20 tokens for "), std::string::npos) << message;
  // The refused request never reached the upstream.
  EXPECT_EQ(upstream.chat_requests().size(), 2u);
}

TEST(SharedLimits, ARedisThatDiesIsServedPastOnceAndCountedAgainWhenItReturns) {
  RedisServer redis;
  ASSERT_TRUE(redis.running()) << redis.failure();
  FakeUpstream upstream([](const json&, size_t) { return sixteen_tokens(); });
  Team team;
  std::string alice = team.add("alice", 2, {.day = 1000});
  RelayProcess relay(upstream.base_url(), upstream_key, replica_args(team, redis));
  ASSERT_NE(relay.port(), 0) << relay.log();
  uint16_t metrics = relay.metrics_port();
  ASSERT_NE(metrics, 0) << relay.log();
  EXPECT_EQ(shared_state(metrics), 1);
  wait_for_fresh_minute();
  auto first = ask(relay.port(), stream_request(alice));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);

  redis.kill();
  // Past alice's two requests a minute: uncounted while Redis is away, every one is served.
  for (int i = 0; i < 4; ++i) {
    auto answer = ask(relay.port(), stream_request(alice));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  EXPECT_EQ(shared_state(metrics), 0);
  auto ready = ask(relay.port(), raw_request("GET", "/readyz", ""));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  const std::string down = "shared limits and budgets in " + redis.url() + "/0 do not answer";
  const std::string back = "shared limits and budgets in " + redis.url() + "/0 answer again; counting resumes";
  ASSERT_TRUE(relay.wait_log(down)) << relay.log();
  EXPECT_EQ(occurrences(relay.log(), down), 1u) << relay.log();

  ASSERT_TRUE(redis.restart()) << redis.failure();
  // The relay asks again at most once a second, as requests come.
  EXPECT_TRUE(wait_until(
      [&] {
        auto answer = ask(relay.port(), stream_request(alice));
        return answer && shared_state(metrics) == 1;
      },
      10s));
  ASSERT_TRUE(wait_until([&] { return day_tokens(redis, "alice") > 0; })) << relay.log();
  std::string log = relay.log();
  EXPECT_EQ(occurrences(log, down), 1u) << log;
  EXPECT_EQ(occurrences(log, back), 1u) << log;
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

  EXPECT_EQ(post(one.port(), "/v1/responses", model_request(), alice).status, 200);
  // Counted before the next starts, so that the replica counting that one reads both.
  ASSERT_TRUE(wait_until([&] { return day_tokens(redis, "alice") == 16; }));
  EXPECT_EQ(post(two.port(), "/v1/responses", model_request(), alice).status, 200);
  EXPECT_EQ(post(two.port(), "/v1/responses", model_request(), bob).status, 200);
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
