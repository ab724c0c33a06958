// The line a session with fallbacks ends with, from the relay's usage records.
#include "routed_usage.h"

#include <gtest/gtest.h>

namespace varnel {
namespace routed_usage_test {

// An attempt that got an HTTP answer: status is set and failure stays empty. The summary prints
// "429 rate limit", or the status alone when the reason is empty.
RouteAttempt failed(std::string upstream, int status, std::string reason = "") {
  return {.upstream = std::move(upstream), .model = "m", .status = status, .reason = std::move(reason)};
}

// No answer came, so there is no status, and the summary prints the failure text in its place.
RouteAttempt broken(std::string upstream, std::string failure) {
  return {.upstream = std::move(upstream), .model = "m", .failure = std::move(failure)};
}

RouteAttempt served(std::string upstream) { return {.upstream = std::move(upstream), .model = "m", .status = 200}; }

// One fixed time serves all these records, because fallback_summary is given no start time;
// routed_records_since does the selecting.
RoutedRecord record(std::string upstream, std::string model, std::vector<RouteAttempt> attempts = {}) {
  return {.time = "2026-12-18T08:00:00.000Z", .upstream = std::move(upstream), .served_model = std::move(model),
          .attempts = std::move(attempts)};
}

// Requests are counted by the upstream that answered, failures by attempt. In the five-record case
// kimi answered three, yet deepseek shows four failures (two 429, one 503, one connect failed),
// because one request failed twice before moving. When no request moved the result is nullopt,
// even if an attempt failed and was retried. A single answering upstream has no count of its own
// after its name; two carry one each.
TEST(FallbackSummary, CountsWhatMovedAndWhatFailedOnTheWay) {
  struct Case {
    std::string name;
    std::vector<RoutedRecord> records;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", {}, std::nullopt},
      {"every request stayed, one after a retry",
       {record("deepseek", "deepseek-v4-pro", {failed("deepseek", 503), served("deepseek")}),
        record("deepseek", "deepseek-v4-pro")},
       std::nullopt},
      {"records of a relay with one upstream name none", {record("", "deepseek-v4-pro")}, std::nullopt},
      {"one upstream took over",
       {record("deepseek", "deepseek-v4-pro"),
        record("kimi", "kimi-k3", {failed("deepseek", 429, "rate limit"), served("kimi")}),
        record("kimi", "kimi-k3", {failed("deepseek", 429, "rate limit"), served("kimi")}),
        record("kimi", "kimi-k3", {failed("deepseek", 503), broken("deepseek", "connect failed"), served("kimi")}),
        record("deepseek", "deepseek-v4-pro")},
       "fallback: 3 of 5 requests answered by kimi (kimi-k3); deepseek: 429 rate limit ×2, 503 ×1, connect failed ×1"},
      {"two upstreams took over, and the second failed too",
       {record("kimi", "kimi-k3", {failed("deepseek", 500, "internal"), served("kimi")}),
        record("zai", "glm-5.2", {failed("deepseek", 500, "internal"), failed("kimi", 401), served("zai")}),
        record("kimi", "kimi-k3", {failed("deepseek", 500, "internal"), served("kimi")})},
       "fallback: 3 of 3 requests answered by kimi (kimi-k3) ×2, zai (glm-5.2) ×1; deepseek: 500 internal ×3; kimi: "
       "401 ×1"},
      {"a long request moved without a failure", {record("qwen", "qwen3.7-max", {served("qwen")})},
       "fallback: 1 of 1 request answered by qwen (qwen3.7-max)"},
      {"a record without its served model", {record("kimi", "")}, "fallback: 1 of 1 request answered by kimi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fallback_summary(c.records, "deepseek"), c.expected);
  }
}

// Of four lines two survive: the first falls a millisecond before the session start, and the third
// is incomplete JSON. A torn line costs only itself, and the one after it is still read.
TEST(RoutedRecords, ReadsTheMembersOfARelayWithSeveralUpstreamsFromTheSessionOn) {
  const std::string text =
      R"({"time":"2026-12-18T07:59:59.999Z","port":4444,"upstream":"kimi","served_model":"kimi-k3"})"
      "\n"
      R"({"time":"2026-12-18T08:00:00.120Z","port":4444,"model":"deepseek-v4-pro","upstream":"kimi",)"
      R"("requested_model":"deepseek-v4-pro","served_model":"kimi-k3","attempts":[)"
      R"({"upstream":"deepseek","model":"deepseek-v4-pro","status":429,"reason":"rate limit","ms":120},)"
      R"({"upstream":"deepseek","model":"deepseek-v4-pro","failure":"connect failed","ms":3},)"
      R"({"upstream":"kimi","model":"kimi-k3","status":200,"ms":900}]})"
      "\n"
      "{\"time\":\"2026-12-18T08:00:01.000Z\",\"port\":4444,\"upstream\":\"deepseek\"\n"  // torn by a kill
      R"({"time":"2026-12-18T08:00:02.000Z","port":4444,"model":"deepseek-v4-pro"})"
      "\n";
  std::vector<RoutedRecord> records = routed_records_since(text, "2026-12-18T08:00:00");
  // Fatal, because the checks below index both records.
  ASSERT_EQ(records.size(), 2u);
  // Attempts are given by position: upstream, model, status, reason, failure. The last two are
  // both text, so swapping those members would still compile but change what is compared.
  EXPECT_EQ(records[0], (RoutedRecord{.time = "2026-12-18T08:00:00.120Z",
                                      .upstream = "kimi",
                                      .served_model = "kimi-k3",
                                      .attempts = {{"deepseek", "deepseek-v4-pro", 429, "rate limit", ""},
                                                   {"deepseek", "deepseek-v4-pro", std::nullopt, "", "connect failed"},
                                                   {"kimi", "kimi-k3", 200, "", ""}}}));
  // Absent members stay empty, and the line's "model" does not stand in for served_model.
  EXPECT_EQ(records[1], (RoutedRecord{.time = "2026-12-18T08:00:02.000Z"}));
  // The record without an upstream counts towards the total, hence 1 of 2, but not as a request
  // that moved.
  EXPECT_EQ(fallback_summary(records, "deepseek"),
            "fallback: 1 of 2 requests answered by kimi (kimi-k3); deepseek: 429 rate limit ×1, connect failed ×1");
}

}  // namespace routed_usage_test
}  // namespace varnel
