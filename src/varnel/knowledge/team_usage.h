#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "usage.h"

// What a team relay's `GET /v1/usage` answers, read back into the report `varnel usage` prints
// for a local relay, with the person's budgets under it.
namespace varnel {

/// One token budget of the person asking: a UTC day's or month's.
struct UsageBudget {
  /// "2026-12-18" or "2026-12".
  std::string period;
  int64_t tokens = 0;
  /// Unknown while the relay cannot read its shared counts.
  std::optional<int64_t> left;

  bool operator==(const UsageBudget&) const = default;
};

struct TeamUsage {
  UsageReport report;
  std::vector<UsageBudget> budgets;
  /// "shared" when every replica's requests are summed, "replica" when one replica's alone.
  std::string scope;
};

/// The query for the relay: `since` is the UTC time stamp prefix `parse_since` gives; the relay
/// counts whole UTC days. Only day and model are groupings both sides know.
Result<std::string> team_usage_query(UsageGrouping grouping, std::string_view since);

/// Reads the relay's answer; an error says what is wrong with it.
Result<TeamUsage> parse_team_usage(std::string_view body, UsageGrouping grouping);

/// "budget: 2,000,000 tokens for 2026-12, 1,412,003 left", one line each.
std::string format_budget_lines(const std::vector<UsageBudget>& budgets);

}  // namespace varnel
