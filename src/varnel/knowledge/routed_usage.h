#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a relay serving several upstreams recorded of a session: which upstream answered each request,
// and what failed on the way there.
namespace varnel {

/// One try of a request at one upstream: an HTTP status, or a failure without one.
struct RouteAttempt {
  std::string upstream;
  std::string model;
  std::optional<int> status;
  std::string reason;
  /// Set when no status came ("connect failed").
  std::string failure;

  bool operator==(const RouteAttempt&) const = default;
};

/// The members of a usage record that a relay with several upstreams adds.
struct RoutedRecord {
  std::string time;
  /// The upstream that served it; empty in a record of a relay with one upstream.
  std::string upstream;
  std::string served_model;
  std::vector<RouteAttempt> attempts;

  bool operator==(const RoutedRecord&) const = default;
};

/// The record on one line; none for anything that is not a record.
std::optional<RoutedRecord> parse_routed_record(std::string_view line);

/// The records of a usage file's text whose time is at or after `since` (a UTC time stamp prefix).
std::vector<RoutedRecord> routed_records_since(std::string_view text, std::string_view since);

/// The line for the end of a session in which some request was answered by an upstream other than
/// `primary`: "fallback: 3 of 41 requests answered by kimi (kimi-k3); deepseek: 429 rate limit ×2,
/// 503 ×1", the failed attempts counted per upstream that failed them. None when nothing moved.
std::optional<std::string> fallback_summary(std::span<const RoutedRecord> records, std::string_view primary);

}  // namespace varnel
