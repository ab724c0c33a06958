// Host dialects seen from outside: what the relay answers when a host's rule decides the answer.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "fake_upstream.h"
#include "relay_process.h"

namespace brellix::testing {
namespace host_dialect_test {

using nlohmann::json;

const std::string key = "sk-dialect-test-3e7b";

json user_input(const std::string& text) {
  return {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}}};
}

// Past Groq's 128 tools the relay answers itself: a message that names the limit and the count,
// as a failure Codex shows and does not retry, instead of the upstream's bare 400. Groq is never
// asked, which is also why this test needs no network.
TEST(HostDialect, GroqToolLimitIsAResponseFailedNamingTheCount) {
  RelayProcess relay("https://api.groq.com/openai/v1", key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  json tools = json::array();
  for (int i = 0; i < 125; ++i) tools.push_back({{"type", "function"}, {"name", fmt::format("mcp_tool_{}", i)}});
  json ns = {{"type", "namespace"}, {"name", "clock"}, {"tools", json::array()}};
  for (const char* name : {"sleep", "now", "timer", "alarm", "zone"}) ns["tools"].push_back({{"type", "function"}, {"name", name}});
  tools.push_back(ns);
  json request = {{"model", "openai/gpt-oss-120b"}, {"stream", true}, {"input", user_input("hi")}, {"tools", tools}};

  HttpAnswer answer = post(relay.port(), "/v1/responses", request.dump(), key);
  EXPECT_EQ(answer.status, 200);
  std::vector<json> events = answer.events();
  ASSERT_FALSE(events.empty()) << answer.body;
  const json& last = events.back();
  EXPECT_EQ(last["type"], "response.failed");
  EXPECT_EQ(last["response"]["error"]["code"], "invalid_prompt");
  EXPECT_EQ(last["response"]["error"]["message"],
            "the upstream (groq) accepts at most 128 tools per request, and this one offers 130 (namespaces counted "
            "tool by tool); turn off some MCP servers or tools for this model");
  EXPECT_TRUE(relay.wait_log("upstream=- ")) << relay.log();
  EXPECT_TRUE(relay.wait_log("code=invalid_prompt")) << relay.log();
}

// A stream that ends without usage (Qwen without include_usage, an interrupted answer) is logged as
// missing figures, never as zero tokens.
TEST(HostDialect, AStreamWithoutUsageIsLoggedAsMissing) {
  FakeUpstream upstream([](const json&, size_t) {
    json with_null_usage = delta_chunk({{"role", "assistant"}, {"content", "hi"}});
    with_null_usage["usage"] = nullptr;
    return stream({with_null_usage, delta_chunk(json::object(), "stop")});
  });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  json request = {{"model", "qwen3-coder-plus"}, {"stream", true}, {"input", user_input("hi")}};
  HttpAnswer answer = post(relay.port(), "/v1/responses", request.dump(), key);
  ASSERT_FALSE(answer.events().empty());
  EXPECT_EQ(answer.events().back()["type"], "response.completed");
  EXPECT_FALSE(answer.events().back()["response"].contains("usage"));
  EXPECT_TRUE(relay.wait_log("usage=missing outcome=\"completed\"")) << relay.log();
  EXPECT_EQ(relay.log().find("tokens_in=0"), std::string::npos) << relay.log();
}

// A set named on the command line speaks that host's dialect to any upstream: Mistral's set sends
// no stream_options, which a generic loopback upstream would otherwise get.
TEST(HostDialect, AQuirkSetNamedOnTheCommandLineOverridesTheHost) {
  std::vector<json> bodies;
  std::mutex mutex;
  FakeUpstream upstream([&](const json& body, size_t) {
    std::lock_guard lock(mutex);
    bodies.push_back(body);
    return stream({delta_chunk({{"role", "assistant"}, {"content", "hi"}}, "stop")});
  });
  json request = {{"model", "m1"}, {"stream", true}, {"input", user_input("hi")}};
  for (bool named : {false, true}) {
    RelayProcess relay(upstream.base_url(), key, named ? std::vector<std::string>{"--quirks", "mistral"} : std::vector<std::string>{});
    ASSERT_NE(relay.port(), 0) << relay.log();
    HttpAnswer answer = post(relay.port(), "/v1/responses", request.dump(), key);
    ASSERT_FALSE(answer.events().empty()) << answer.body;
    EXPECT_EQ(answer.events().back()["type"], "response.completed");
    EXPECT_TRUE(relay.wait_log(named ? "(mistral quirks)" : "(generic quirks)")) << relay.log();
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].contains("stream_options"));
  EXPECT_FALSE(bodies[1].contains("stream_options"));
}

}  // namespace host_dialect_test
}  // namespace brellix::testing
