// GET /v1/models: the upstream's list, passed through behind the relay's key.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_upstream.h"
#include "raw_http.h"
#include "relay_process.h"

namespace brellix::testing {
namespace models_route_test {

using nlohmann::json;

const std::string key = "sk-models-test-71c3e0";

const json listed = json::parse(R"([
  {"id":"vision-1","object":"model","context_length":200000,
   "architecture":{"input_modalities":["text","image"]}},
  {"id":"text-1","object":"model","context_window":32768}
])");

TEST(ModelsRoute, PassesTheUpstreamListThroughBehindTheKey) {
  FakeUpstream upstream([](const json&, size_t) { return Reply{}; });
  upstream.serve_get([](const std::string&, size_t) { return model_list(listed); });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();

  for (const std::string& bearer : {std::string(), key + "x"}) {
    HttpAnswer refused = get(relay.port(), "/v1/models", bearer);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(json::parse(refused.body)["error"]["code"], "invalid_api_key");
  }
  EXPECT_TRUE(upstream.requests().empty());

  HttpAnswer answer = get(relay.port(), "/v1/models", key);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(json::parse(answer.body), (json{{"object", "list"}, {"data", listed}}));
  std::vector<ReceivedRequest> received = upstream.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/v1/models");
  EXPECT_EQ(received[0].authorization, "Bearer " + key);
  EXPECT_TRUE(relay.wait_log("GET /v1/models")) << relay.log();
}

TEST(ModelsRoute, AKeylessRelayAsksWithTheCallersToken) {
  FakeUpstream upstream([](const json&, size_t) { return Reply{}; });
  upstream.serve_get([](const std::string&, size_t) { return model_list(listed); });
  RelayProcess relay(upstream.base_url(), "");
  ASSERT_NE(relay.port(), 0) << relay.log();
  EXPECT_EQ(get(relay.port(), "/v1/models", "caller-token-2").status, 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].authorization, "Bearer caller-token-2");
}

TEST(ModelsRoute, UpstreamRefusalsKeepTheirStatus) {
  struct Case {
    Reply reply;
    int status;
    std::string code;
    std::string message;
  };
  Reply oversized = model_list(json::array());
  oversized.body = R"({"object":"list","data":[)" + std::string(9 * 1024 * 1024, ' ') + "]}";
  Reply not_json;
  not_json.body = "<html>models</html>";
  // A refusal's size says nothing about the key: its status is read first.
  Reply oversized_refusal = error_reply(401, "Incorrect API key provided");
  oversized_refusal.body += std::string(9 * 1024 * 1024, ' ');
  const Case cases[] = {
      {error_reply(401, "Incorrect API key provided: " + key), 401, "invalid_api_key",
       "upstream 401: Incorrect API key provided: [redacted]"},
      {error_reply(404, "Not Found"), 404, "upstream_refused", "upstream 404: Not Found"},
      {error_reply(503, "overloaded"), 503, "upstream_error", "upstream 503: overloaded"},
      {oversized, 502, "upstream_error", "upstream model list: the answer is larger than 8388608 bytes"},
      {not_json, 502, "upstream_error", "upstream model list is not JSON"},
      {oversized_refusal, 401, "invalid_api_key", "upstream 401: Incorrect API key provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeUpstream upstream([](const json&, size_t) { return Reply{}; });
    upstream.serve_get([&](const std::string&, size_t) { return c.reply; });
    RelayProcess relay(upstream.base_url(), key);
    ASSERT_NE(relay.port(), 0) << relay.log();
    HttpAnswer answer = get(relay.port(), "/v1/models", key);
    EXPECT_EQ(answer.status, c.status);
    json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body["error"]["code"], c.code) << answer.body;
    EXPECT_EQ(body["error"]["message"], c.message) << answer.body;
    EXPECT_TRUE(relay.wait_log(c.message)) << relay.log();
    EXPECT_EQ(relay.log().find(key), std::string::npos) << relay.log();
  }
}

// Model lists run apart from the streams: however many slow ones are open, a session's request is
// served, and past their own small cap it is they that are told to come back.
TEST(ModelsRoute, SlowModelListsNeverTakeAStreamsPlace) {
  std::atomic<bool> release{false};
  FakeUpstream upstream([](const json&, size_t) { return stream({delta_chunk({{"content", "ok"}}, "stop")}); }, 32);
  upstream.serve_get([&](const std::string&, size_t) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return model_list(listed);
  });
  RelayProcess relay(upstream.base_url(), key, {"--max-streams", "2"});
  ASSERT_NE(relay.port(), 0) << relay.log();
  constexpr int lists = 12;
  std::vector<RawConnection> waiting;
  for (int i = 0; i < lists; ++i) {
    waiting.emplace_back(relay.port());
    ASSERT_TRUE(waiting.back().send(raw_request("GET", "/v1/models", "Authorization: Bearer " + key + "\r\n")));
  }
  // The relay's cap of eight reaches the upstream; the rest are refused at once.
  ASSERT_TRUE(upstream.wait_requests(8, std::chrono::seconds(5)));
  HttpAnswer streamed = post(relay.port(), "/v1/responses",
                             json{{"model", "m"},
                                  {"stream", true},
                                  {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "hi"}}}}}}}}
                                 .dump(), key);
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.body.find("response.completed"), std::string::npos) << streamed.body;
  release = true;
  int listed_ok = 0;
  int refused = 0;
  for (RawConnection& connection : waiting) {
    std::optional<RawAnswer> answer = connection.read_answer(std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value());
    listed_ok += answer->status == 200 ? 1 : 0;
    refused += answer->status == 503 ? 1 : 0;
  }
  EXPECT_EQ(listed_ok, 8);
  EXPECT_EQ(refused, lists - 8);
}

}  // namespace models_route_test
}  // namespace brellix::testing
