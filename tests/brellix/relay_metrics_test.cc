// The relay's series as the exposition shows them: made on first use, counted into the same series
// every time after, and the model label capped.
#include "relay_metrics.h"

#include <gtest/gtest.h>

#include "text.h"

namespace brellix {
namespace relay_metrics_test {

// The value of one series in the text format; -1 when it is not there.
double value(const std::string& exposition, const std::string& series) {
  size_t at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + series.size() + 2));
}

RequestRecord request(std::string user, std::string model, std::string outcome) {
  RequestRecord record;
  record.method = "POST";
  record.status = 200;
  record.user = std::move(user);
  record.model = std::move(model);
  record.outcome = std::move(outcome);
  return record;
}

TEST(RelayMetrics, EachSeriesIsMadeOnceAndCountsEveryRequest) {
  RelayMetrics metrics("1.2.3");
  for (int i = 0; i < 3; ++i) {
    RequestRecord done = request("alice", "m1", "completed");
    done.usage = Usage{.input = 10, .cached = 2, .output = 5, .reasoning = 1, .total = 15};
    done.first_token_ms = 100;
    done.duration_ms = 1500;
    metrics.record(done);
  }
  RequestRecord refused = request("bob", "m2", "failed");
  refused.upstream_status = 429;
  metrics.list_models({"m2"});
  metrics.record(refused);
  metrics.record(request("alice", "m1", "client closed"));

  const std::string shown = metrics.exposition(0);
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="m1",outcome="completed",user="alice"})"), 3) << shown;
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="m1",outcome="client closed",user="alice"})"), 1);
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="m2",outcome="failed",user="bob"})"), 1);
  EXPECT_EQ(value(shown, R"(brellix_tokens_total{kind="input",model="m1",user="alice"})"), 30);
  EXPECT_EQ(value(shown, R"(brellix_tokens_total{kind="reasoning",model="m1",user="alice"})"), 3);
  EXPECT_EQ(value(shown, R"(brellix_first_token_seconds_count{model="m1"})"), 3);
  EXPECT_EQ(value(shown, R"(brellix_request_duration_seconds_count{model="m1"})"), 4);
  EXPECT_EQ(value(shown, R"(brellix_upstream_errors_total{status="429"})"), 1);
  // Bob's request reported no tokens and no first token: those series do not exist for him.
  EXPECT_EQ(shown.find(R"(brellix_tokens_total{kind="input",model="m2")"), std::string::npos);
  EXPECT_EQ(shown.find(R"(brellix_first_token_seconds_count{model="m2"})"), std::string::npos);
}

TEST(RelayMetrics, AttemptsAndFallbacksCountByUpstream) {
  RelayMetrics metrics("1.2.3");
  RequestRecord moved = request("alice", "kimi-k3", "completed");
  moved.upstream = "kimi";
  moved.fallback_reason = "rate limit";
  moved.attempts = {{.upstream = "deepseek", .model = "made-up", .status = 429, .reason = "rate limit"},
                    {.upstream = "deepseek", .model = "made-up", .failure = "connect failed"},
                    {.upstream = "kimi", .model = "kimi-k3", .status = 200}};
  metrics.record(moved);
  RequestRecord stayed = request("alice", "kimi-k3", "completed");
  stayed.upstream = "kimi";
  stayed.attempts = {{.upstream = "kimi", .model = "kimi-k3", .status = 200}};
  metrics.record(stayed);

  const std::string shown = metrics.exposition(0);
  EXPECT_EQ(value(shown, R"(brellix_attempts_total{model="other",result="429",upstream="deepseek"})"), 1) << shown;
  EXPECT_EQ(value(shown, R"(brellix_attempts_total{model="other",result="connect failed",upstream="deepseek"})"), 1);
  EXPECT_EQ(value(shown, R"(brellix_attempts_total{model="kimi-k3",result="ok",upstream="kimi"})"), 2);
  EXPECT_EQ(value(shown, R"(brellix_fallbacks_total{from="deepseek",reason="rate limit",to="kimi"})"), 1);
}

TEST(RelayMetrics, ModelsPastTheHundredthCountAsOther) {
  RelayMetrics metrics("1.2.3");
  for (int i = 0; i < 130; ++i) metrics.record(request("carol", "model-" + std::to_string(i), "completed"));
  // A model already named keeps its own series after the cap.
  metrics.record(request("carol", "model-7", "completed"));
  const std::string shown = metrics.exposition(0);
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="model-99",outcome="completed",user="carol"})"), 1) << shown;
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="model-100",outcome="completed",user="carol"})"), -1);
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="other",outcome="completed",user="carol"})"), 30);
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="model-7",outcome="completed",user="carol"})"), 2);
}

// A caller names the model, so an id has a label of its own only once the upstream has shown it is
// real, by listing it or by answering for it: made-up names cannot fill the labels for everyone.
TEST(RelayMetrics, MadeUpModelsCountAsOtherAndCannotTakeTheLabels) {
  RelayMetrics metrics("1.2.3");
  for (int i = 0; i < 130; ++i) metrics.record(request("mallory", "made-up-" + std::to_string(i), "failed"));
  metrics.list_models({"deepseek-chat", "deepseek-reasoner"});
  metrics.record(request("alice", "deepseek-chat", "failed"));
  metrics.record(request("alice", "deepseek-v9", "completed"));
  metrics.record(request("alice", "deepseek-v9", "failed"));
  const std::string shown = metrics.exposition(0);
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="other",outcome="failed",user="mallory"})"), 130) << shown;
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="deepseek-chat",outcome="failed",user="alice"})"), 1);
  EXPECT_EQ(value(shown, R"(brellix_requests_total{model="deepseek-v9",outcome="failed",user="alice"})"), 1);
  EXPECT_EQ(value(shown, R"(brellix_model_labels{kind="used"})"), 2);
  EXPECT_EQ(value(shown, R"(brellix_model_labels{kind="limit"})"), 100);
}

// A byte that is not UTF-8 in a label would make the whole page unreadable to a scraper.
TEST(RelayMetrics, LabelValuesAreValidUtf8) {
  RelayMetrics metrics("1.2.3");
  metrics.record(request("al\xffice", "m\xc3(", "completed"));
  const std::string shown = metrics.exposition(0);
  EXPECT_TRUE(varnel::is_valid_utf8(shown));
  EXPECT_EQ(value(shown, "brellix_requests_total{model=\"m\xef\xbf\xbd(\",outcome=\"completed\",user=\"al\xef\xbf\xbdice\"}"), 1)
      << shown;
}

}  // namespace relay_metrics_test
}  // namespace brellix
