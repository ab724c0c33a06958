#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

// What the relays' usage records say a stretch of time cost: reading the records back across
// rotated files, grouping, summing and pricing them. Nothing here starts or asks a relay.
namespace varnel {

/// One finished model request, as a relay recorded it (one JSON line of its usage file).
struct UsageRecord {
  /// UTC, "2026-12-17T09:39:27.123Z".
  std::string time;
  uint16_t port = 0;
  std::string host;
  std::string model;
  std::string session;
  int status = 0;
  std::string outcome;
  /// Absent when the upstream reported no usage, which is not the same as zero.
  std::optional<int64_t> tokens_in;
  std::optional<int64_t> cached;
  std::optional<int64_t> tokens_out;
  std::optional<int64_t> reasoning;

  bool operator==(const UsageRecord&) const = default;
};

/// The record on one line; absent for anything else (a line torn by a relay that was killed mid-write).
std::optional<UsageRecord> parse_usage_record(std::string_view line);

/// `brellix-PORT.usage.jsonl` in the state directory, beside the relay's log.
std::filesystem::path usage_file_in(const std::filesystem::path& state_dir, uint16_t port);

/// The port's usage file and its rotated predecessors, newest first.
std::vector<std::filesystem::path> usage_files(const std::filesystem::path& state_dir, uint16_t port);

/// How much a file and its rotated predecessors (PATH.1, PATH.2...) hold.
struct FileSetSize {
  int files = 0;
  uint64_t bytes = 0;
};
FileSetSize rotated_size(const std::filesystem::path& path);

/// "512 B", "12.3 KiB", "16.0 MiB".
std::string format_size(uint64_t bytes);

/// Every port with usage records in the state directory, ascending.
std::vector<uint16_t> usage_ports(const std::filesystem::path& state_dir);

/// Calls `each` for every record in `files` (newest first) whose time is at or after `since` (a
/// UTC time stamp prefix, "2026-12-10T00:00:00"). A file renamed by a rotation while this reads is
/// read once: one already open under another name is skipped, and so is anything but a regular
/// file. Gives how many lines were no record (torn, corrupt, or longer than a record can be).
Result<uint64_t> read_usage_records(std::span<const std::filesystem::path> files, std::string_view since,
                                    const std::function<void(const UsageRecord&)>& each);

/// Prices in a currency unit per million tokens. Cached input costs the input price when no price
/// of its own is known.
struct TokenPrices {
  double input = 0;
  std::optional<double> cached_input;
  double output = 0;

  bool operator==(const TokenPrices&) const = default;
};

/// Prices a provider publishes in its model list, by upstream host and model id.
using ListedPrices = std::map<std::pair<std::string, std::string>, TokenPrices, std::less<>>;

/// Where a record's prices come from: the provider's own model list first (by upstream host and
/// model), else the prices set on the profile whose relay listens on the record's port.
struct PriceBook {
  ListedPrices listed;
  std::map<uint16_t, TokenPrices> by_port;

  const TokenPrices* find(const UsageRecord& record) const;
};

enum class UsageGrouping { Day, Model, Session, Port };

Result<UsageGrouping> parse_usage_grouping(std::string_view text);
std::string_view to_string(UsageGrouping grouping);

/// One row of the report: one day, model, session or port, or the total.
struct UsageRow {
  std::string key;
  int64_t requests = 0;
  int64_t failures = 0;
  /// Requests that came with token counts; the sums below cover these alone.
  int64_t with_usage = 0;
  int64_t tokens_in = 0;
  int64_t cached = 0;
  int64_t tokens_out = 0;
  int64_t reasoning = 0;
  /// Known only when every request with token counts had a price.
  std::optional<double> cost;
  int64_t unpriced = 0;

  bool operator==(const UsageRow&) const = default;
};

struct UsageReport {
  UsageGrouping grouping = UsageGrouping::Day;
  std::string since;
  std::vector<UsageRow> rows;
  UsageRow total;
  /// Lines of the files read that were no record and were passed over.
  uint64_t skipped_lines = 0;
};

/// Sums records into rows as they are read, so that a year of records needs memory for the rows alone.
class UsageTally {
 public:
  UsageTally(UsageGrouping grouping, PriceBook prices);

  void add(const UsageRecord& record);
  /// Rows in ascending key order, then the total.
  UsageReport report(std::string since) const;

 private:
  std::string key_for(const UsageRecord& record);

  UsageGrouping grouping_;
  PriceBook prices_;
  std::map<std::string, UsageRow, std::less<>> rows_;
  UsageRow total_;
  // Records come in time order, so the last minute's local day is nearly always the next one's.
  std::string day_cache_minute_;
  std::string day_cache_;
};

/// A failed request: refused by the relay or the upstream, or ended in a failure event.
bool is_failure(const UsageRecord& record);

/// The record's local calendar day, "2026-12-17".
std::string local_day(std::string_view utc_time);

/// `--since`: a local date ("2026-12-01"), or a span back from `now` ("7d", "24h"); the UTC time
/// stamp prefix records are compared with.
Result<std::string> parse_since(std::string_view text, std::chrono::system_clock::time_point now);

/// A count with its thousands grouped by commas: "12,345".
std::string grouped_digits(int64_t value);
/// A cost to four places, "$0.0123"; "—" when unknown.
std::string cost_text(const std::optional<double>& cost);

/// The table: a header, one line per row, the total at the bottom. Cost reads "—" when unknown.
std::string format_usage_table(const UsageReport& report);
/// The same rows as one JSON document; an unknown cost is null.
std::string format_usage_json(const UsageReport& report);

}  // namespace varnel
