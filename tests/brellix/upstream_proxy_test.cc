// A proxy in the relay's environment: the world outside goes through it, this machine's own model
// server never does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "relay_process.h"
#include "scripted_server.h"

namespace brellix::testing {
namespace upstream_proxy_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string key = "sk-proxy-test-5d1e";

// The relay turns this Responses request into a chat completion upstream, which is why the request
// lines checked below name /chat/completions.
std::string responses_request() {
  return json{{"model", "m"},
              {"stream", true},
              {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "hi"}}}}}}}}
      .dump();
}

// Every spelling libcurl or another client reads, and nothing that exempts loopback.
std::vector<std::string> proxied_environment(const ScriptedServer& proxy) {
  // Both are set to empty because an exemption for loopback would let the direct test pass without
  // the relay's own rule being at work.
  std::vector<std::string> env = {"no_proxy=", "NO_PROXY="};
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::string(name) + "=" + proxy.url());
  }
  return env;
}

TEST(UpstreamProxy, ALoopbackUpstreamIsReachedDirectly) {
  // The 502 makes a request that strays into the proxy fail at the client as well as show up in
  // the proxy's request lines.
  ScriptedServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  FakeUpstream upstream([](const json&, size_t) {
    return stream({delta_chunk({{"role", "assistant"}, {"content", "direct"}}, "stop")});
  });
  upstream.serve_get([](const std::string&, size_t) { return model_list(json::array({{{"id", "m"}}})); });
  const std::string port = std::to_string(upstream.port());
  // The address and the name are both tried, so a rule that knew only the digits would fail the
  // second round.
  for (const std::string& base : {"http://127.0.0.1:" + port + "/v1", "http://localhost:" + port + "/v1"}) {
    SCOPED_TRACE(base);
    RelayProcess relay(base, key, {}, proxied_environment(proxy));
    ASSERT_NE(relay.port(), 0) << relay.log();
    HttpAnswer streamed = post(relay.port(), "/v1/responses", responses_request(), key);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_NE(streamed.body.find("response.completed"), std::string::npos) << streamed.body;
    EXPECT_EQ(get(relay.port(), "/v1/models", key).status, 200) << relay.log();
  }
  // Each of the two bases brings one POST and one GET: two chat requests, four requests in all, so
  // nothing was sent twice.
  EXPECT_EQ(upstream.chat_requests().size(), 2u);
  EXPECT_EQ(upstream.requests().size(), 4u);
  // The text after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(proxy.request_lines().empty()) << proxy.request_lines().front();
}

// The host name resolves to nothing: only a proxy can have carried the request anywhere.
TEST(UpstreamProxy, AnyOtherHostStillGoesThroughTheProxy) {
  ScriptedServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  RelayProcess relay("http://upstream.invalid/v1", key, {}, proxied_environment(proxy));
  ASSERT_NE(relay.port(), 0) << relay.log();
  HttpAnswer streamed = post(relay.port(), "/v1/responses", responses_request(), key);
  // A streamed request learns of the proxy's 502 as an event in its body, while the plain GET
  // below gets it as its status.
  EXPECT_NE(streamed.body.find("response.failed"), std::string::npos) << streamed.body;
  EXPECT_EQ(get(relay.port(), "/v1/models", key).status, 502);
  // Both requests must be on record before the lines are compared. They carry the whole URL rather
  // than a path, the form HTTP uses towards a proxy.
  ASSERT_TRUE(proxy.wait_requests(2, 5s));
  EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{"POST http://upstream.invalid/v1/chat/completions HTTP/1.1",
                                                             "GET http://upstream.invalid/v1/models HTTP/1.1"}));
}

// The one place the tests stream through libcurl: every stand-in upstream is on loopback, which
// the relay's own plain client serves.
TEST(UpstreamProxy, AStreamThroughTheProxyArrivesWhole) {
  std::string events;
  for (const json& chunk : {delta_chunk({{"role", "assistant"}, {"content", "through "}}),
                            delta_chunk({{"content", "the proxy"}}, "stop")}) {
    // A blank line ends each server-sent event, hence the two line breaks.
    events += "data: " + chunk.dump() + "\n\n";
  }
  events += "data: [DONE]\n\n";
  // All events travel as one HTTP chunk: its size in hex, the bytes, then the zero chunk that ends
  // the body. Events of 300 bytes would be announced as 12c.
  ScriptedServer proxy("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                       "Connection: close\r\n\r\n" +
                       fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", events.size(), events));
  RelayProcess relay("http://upstream.invalid/v1", key, {}, proxied_environment(proxy));
  ASSERT_NE(relay.port(), 0) << relay.log();
  HttpAnswer streamed = post(relay.port(), "/v1/responses", responses_request(), key);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("response.completed"), std::string::npos) << streamed.body;
  // Neither delta holds this text alone, so it appears only if both arrived and were joined in
  // order.
  EXPECT_NE(streamed.body.find(R"("text":"through the proxy")"), std::string::npos) << streamed.body;
  EXPECT_EQ(proxy.request_lines(),
            (std::vector<std::string>{"POST http://upstream.invalid/v1/chat/completions HTTP/1.1"}));
}

}  // namespace upstream_proxy_test
}  // namespace brellix::testing
