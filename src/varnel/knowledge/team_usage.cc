/*
 * Builds the query for a team relay's usage and turns the JSON answer into the same UsageReport
 * that local records produce, plus budget lines. The grouping passed to parse_team_usage() must be
 * the one that was queried, because its name is also the member each row is keyed by.
 */
#include "team_usage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnel {

using json = nlohmann::json;

namespace {

// `counted` is only ever set, never cleared, so one flag passed through several calls tells
// whether any of them found an integer.
int64_t count_in(const json& row, const char* name, bool& counted) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_number_integer()) return 0;
  counted = true;
  return it->get<int64_t>();
}

UsageRow row_of(const json& entry) {
  UsageRow row;
  bool counted = false;
  row.requests = count_in(entry, "requests", counted);
  row.failures = count_in(entry, "failures", counted);
  // Kept apart from `counted`, so that request counts alone do not make the token columns look
  // known.
  bool tokens = false;
  row.tokens_in = count_in(entry, "tokens_in", tokens);
  row.cached = count_in(entry, "cached", tokens);
  row.tokens_out = count_in(entry, "tokens_out", tokens);
  row.reasoning = count_in(entry, "reasoning", tokens);
  // The relay gives sums, not how many requests had counts: a row with tokens had them all, as
  // far as the table's null-or-number tells.
  row.with_usage = tokens ? row.requests : 0;
  // The relay knows no prices: every row reads unpriced.
  row.unpriced = row.with_usage;
  return row;
}

}  // namespace

Result<std::string> team_usage_query(UsageGrouping grouping, std::string_view since) {
  if (grouping != UsageGrouping::Day && grouping != UsageGrouping::Model) {
    return fail("a team relay groups by day or model, not by {}", to_string(grouping));
  }
  // Only the date is sent: "2026-12-18T09:30:00" becomes "2026-12-18".
  return fmt::format("since={}&by={}", since.substr(0, 10), to_string(grouping));
}

Result<TeamUsage> parse_team_usage(std::string_view body, UsageGrouping grouping) {
  // With exceptions off, malformed text gives a discarded value, which fails the object check
  // below.
  json document = json::parse(body, nullptr, false);
  if (!document.is_object() || !document.contains("rows") || !document["rows"].is_array()) {
    return fail("the relay's usage is not a JSON object with rows");
  }
  std::string by(to_string(grouping));
  TeamUsage usage;
  usage.report.grouping = grouping;
  usage.report.since = document.value("since", "");
  usage.scope = document.value("scope", "");
  for (const json& entry : document["rows"]) {
    if (!entry.is_object() || !entry.contains(by) || !entry[by].is_string()) {
      // One unkeyed row rejects the whole answer, since rows without it would no longer add up to
      // the total.
      return fail("a row of the relay's usage has no {}", by);
    }
    UsageRow row = row_of(entry);
    row.key = entry[by].get<std::string>();
    usage.report.rows.push_back(std::move(row));
  }
  if (document.contains("total") && document["total"].is_object()) usage.report.total = row_of(document["total"]);
  if (document.contains("budgets") && document["budgets"].is_array()) {
    for (const json& entry : document["budgets"]) {
      // Unlike a row, a budget without an integer token count is just passed over.
      if (!entry.is_object() || !entry.contains("tokens") || !entry["tokens"].is_number_integer()) continue;
      UsageBudget budget{.period = entry.value("period", ""), .tokens = entry["tokens"].get<int64_t>()};
      if (entry.contains("left") && entry["left"].is_number_integer()) budget.left = entry["left"].get<int64_t>();
      usage.budgets.push_back(std::move(budget));
    }
  }
  return usage;
}

std::string format_budget_lines(const std::vector<UsageBudget>& budgets) {
  std::string lines;
  for (const UsageBudget& budget : budgets) {
    // A budget that is used up prints "0 left"; only an absent value reads as unknown.
    lines += fmt::format("budget: {} tokens for {}, {}\n", grouped_digits(budget.tokens), budget.period,
                         budget.left ? grouped_digits(*budget.left) + " left" : std::string("left unknown (the relay cannot read its counts)"));
  }
  return lines;
}

}  // namespace varnel
