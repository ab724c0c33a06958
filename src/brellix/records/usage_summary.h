#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace brellix {

using varnel::Result;

/// What `GET /v1/usage` groups its rows by.
enum class UsageBy { Day, Model, User };

std::string_view to_string(UsageBy by);

/// What a caller asks of `GET /v1/usage`: UTC days from `since` to `until`, both included
/// ("2026-12-18"), grouped by `by`, and whose requests (`user`, empty when the query names nobody).
struct UsageQuery {
  std::string since;
  std::string until;
  UsageBy by = UsageBy::Day;
  std::string user;
};

/// Reads the query of `/v1/usage` (the part after '?', still percent-encoded). Without `since` and
/// `until` it covers the 30 UTC days that end with `now`'s.
Result<UsageQuery> parse_usage_query(std::string_view query, std::chrono::system_clock::time_point now);

/// The UTC days from `since` to `until`, both included, in order; none when `until` comes first.
std::vector<std::string> days_between(std::string_view since, std::string_view until);

/// Requests and their tokens, as `varnel usage` sums them: the tokens cover `with_usage` requests,
/// those the upstream reported counts for.
struct UsageCounts {
  int64_t requests = 0;
  int64_t failures = 0;
  int64_t with_usage = 0;
  int64_t tokens_in = 0;
  int64_t cached = 0;
  int64_t tokens_out = 0;
  int64_t reasoning = 0;

  UsageCounts& operator+=(const UsageCounts& other);
  bool operator==(const UsageCounts&) const = default;
};

/// The counts' names as a usage record, a report row and a shared hash field spell them.
inline constexpr std::string_view usage_count_names[] = {"requests",   "failures", "with_usage", "tokens_in",
                                                         "cached",     "tokens_out", "reasoning"};
int64_t& count_named(UsageCounts& counts, std::string_view name);

/// Sums requests into rows of one day, model or user.
class UsageSummary {
 public:
  explicit UsageSummary(UsageQuery query) : query_(std::move(query)) {}

  const UsageQuery& query() const { return query_; }
  /// Adds what `user` spent on `model` on `day`, when the query covers it.
  void add(std::string_view day, std::string_view user, std::string_view model, const UsageCounts& counts);
  /// Adds one line of a usage file; a line that is no record, or that the query leaves out, adds nothing.
  void add_record(std::string_view line);
  /// Rows in ascending key order.
  const std::map<std::string, UsageCounts, std::less<>>& rows() const { return rows_; }
  const UsageCounts& total() const { return total_; }

 private:
  UsageQuery query_;
  std::map<std::string, UsageCounts, std::less<>> rows_;
  UsageCounts total_;
};

/// Adds every record of the usage file at `path` and its rotated predecessors (PATH.1, PATH.2...).
/// A file that is not there adds nothing: a replica that has served nobody has written none.
Result<void> add_usage_files(UsageSummary& summary, const std::filesystem::path& path);

/// The rows and total as JSON members ("by", "since", "until", "rows", "total"), each row with
/// the columns of `varnel usage --json` and its key under the grouping's name ("day": "2026-12-18").
/// Tokens read null in a row none of whose requests had counts.
nlohmann::json usage_rows_json(const UsageSummary& summary);

}  // namespace brellix
