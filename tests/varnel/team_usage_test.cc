/*
 * Covers the client side of a team relay's usage: the query that asks for it, the parsing of the
 * JSON answer into a report with budgets, and the budget lines printed from it. The grouping given
 * to the parser decides which field of a row becomes its key, and the query refuses a grouping the
 * relay does not have.
 */
#include "team_usage.h"

#include <gtest/gtest.h>

namespace varnel {
namespace team_usage_test {

TEST(TeamUsage, TheRelaysAnswerReadsAsTheLocalReport) {
  auto usage = parse_team_usage(R"({"by":"model","since":"2026-12-01","until":"2026-12-18","scope":"shared",
      "rows":[{"model":"m1","requests":3,"failures":1,"tokens_in":1200,"cached":500,"tokens_out":120,"reasoning":50},
              {"model":"m2","requests":1,"failures":1,"tokens_in":null,"cached":null,"tokens_out":null,"reasoning":null}],
      "total":{"requests":4,"failures":2,"tokens_in":1200,"cached":500,"tokens_out":120,"reasoning":50},
      "budgets":[{"window":"day","period":"2026-12-18","tokens":2000000,"spent":587997,"left":1412003},
                 {"window":"month","period":"2026-12","tokens":30000000,"spent":null,"left":null}]})",
                                UsageGrouping::Model);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(usage->scope, "shared");
  EXPECT_EQ(usage->report.since, "2026-12-01");
  ASSERT_EQ(usage->report.rows.size(), 2u);
  // The answer does not say how many requests had usage or a price, so a row with token counts
  // takes its full request count, 3, for both with_usage and unpriced, though one of them failed.
  EXPECT_EQ(usage->report.rows[0], (UsageRow{.key = "m1", .requests = 3, .failures = 1, .with_usage = 3,
                                             .tokens_in = 1200, .cached = 500, .tokens_out = 120, .reasoning = 50,
                                             .unpriced = 3}));
  // No token counts is not zero tokens: the row reads as one whose requests had none.
  EXPECT_EQ(usage->report.rows[1], (UsageRow{.key = "m2", .requests = 1, .failures = 1}));
  EXPECT_EQ(usage->report.total.tokens_out, 120);
  // The first budget has 2,000,000 - 587,997 = 1,412,003 left. A null there must read as unknown,
  // not as nothing left.
  EXPECT_EQ(format_budget_lines(usage->budgets),
            "budget: 2,000,000 tokens for 2026-12-18, 1,412,003 left\n"
            "budget: 30,000,000 tokens for 2026-12, left unknown (the relay cannot read its counts)\n");
}

TEST(TeamUsage, FaultsAndTheQuery) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The last body is well formed but keyed by model, so reading it by day finds no key for the
  // row.
  const Case cases[] = {
      {"<html>bad gateway</html>", "the relay's usage is not a JSON object with rows"},
      {R"({"rows":{}})", "the relay's usage is not a JSON object with rows"},
      {R"({"rows":[{"model":"m1","requests":1}]})", "a row of the relay's usage has no day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto usage = parse_team_usage(c.body, UsageGrouping::Day);
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error().message(), c.message);
  }
  // The time of day is cut off, leaving the date alone in the query.
  EXPECT_EQ(team_usage_query(UsageGrouping::Model, "2026-12-11T08:00:00").value_or(""), "since=2026-12-11&by=model");
  auto session = team_usage_query(UsageGrouping::Session, "2026-12-11T08:00:00");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "a team relay groups by day or model, not by session");
}

}  // namespace team_usage_test
}  // namespace varnel
