#include "routed_usage.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnel {

namespace {

constexpr std::string_view record_time_prefix = R"({"time":")";

std::string text_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool failed(const RouteAttempt& attempt) {
  return !attempt.status || *attempt.status < 200 || *attempt.status > 299;
}

// "429 rate limit", "503" or "connect failed".
std::string failure_label(const RouteAttempt& attempt) {
  if (!attempt.status) return attempt.failure.empty() ? "failed" : attempt.failure;
  if (attempt.reason.empty()) return std::to_string(*attempt.status);
  return fmt::format("{} {}", *attempt.status, attempt.reason);
}

// Counts kept in the order each key first came, which is the order the session met them.
template <class Key>
struct Tally {
  std::vector<std::pair<Key, int>> counts;
  void add(const Key& key) {
    auto it = std::ranges::find(counts, key, &std::pair<Key, int>::first);
    if (it == counts.end()) {
      counts.emplace_back(key, 1);
    } else {
      ++it->second;
    }
  }
};

}  // namespace

std::optional<RoutedRecord> parse_routed_record(std::string_view line) {
  nlohmann::json document = nlohmann::json::parse(line, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  auto time = document.find("time");
  if (time == document.end() || !time->is_string()) return std::nullopt;
  RoutedRecord record{.time = time->get<std::string>(),
                      .upstream = text_member(document, "upstream"),
                      .served_model = text_member(document, "served_model")};
  if (auto attempts = document.find("attempts"); attempts != document.end() && attempts->is_array()) {
    for (const auto& entry : *attempts) {
      if (!entry.is_object()) continue;
      RouteAttempt attempt{.upstream = text_member(entry, "upstream"),
                           .model = text_member(entry, "model"),
                           .reason = text_member(entry, "reason"),
                           .failure = text_member(entry, "failure")};
      if (auto status = entry.find("status"); status != entry.end() && status->is_number_integer()) {
        attempt.status = status->get<int>();
      }
      record.attempts.push_back(std::move(attempt));
    }
  }
  return record;
}

std::vector<RoutedRecord> routed_records_since(std::string_view text, std::string_view since) {
  std::vector<RoutedRecord> records;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A long session's file holds days of earlier records: their time stamp alone passes them over.
    if (line.starts_with(record_time_prefix) && line.substr(record_time_prefix.size(), since.size()) < since) continue;
    if (auto record = parse_routed_record(line); record && record->time >= since) records.push_back(std::move(*record));
  }
  return records;
}

std::optional<std::string> fallback_summary(std::span<const RoutedRecord> records, std::string_view primary) {
  Tally<std::pair<std::string, std::string>> answered;
  int moved = 0;
  Tally<std::string> failing_upstreams;
  std::vector<Tally<std::string>> failures;
  for (const RoutedRecord& record : records) {
    if (!record.upstream.empty() && record.upstream != primary) {
      ++moved;
      answered.add({record.upstream, record.served_model});
    }
    for (const RouteAttempt& attempt : record.attempts) {
      if (!failed(attempt)) continue;
      failing_upstreams.add(attempt.upstream);
      auto at = std::ranges::find(failing_upstreams.counts, attempt.upstream, &std::pair<std::string, int>::first);
      size_t index = static_cast<size_t>(at - failing_upstreams.counts.begin());
      if (failures.size() <= index) failures.resize(index + 1);
      failures[index].add(failure_label(attempt));
    }
  }
  if (moved == 0) return std::nullopt;

  std::string line = fmt::format("fallback: {} of {} request{} answered by ", moved, records.size(),
                                 records.size() == 1 ? "" : "s");
  for (size_t i = 0; i < answered.counts.size(); ++i) {
    const auto& [where, count] = answered.counts[i];
    if (i > 0) line += ", ";
    line += where.first;
    if (!where.second.empty()) line += fmt::format(" ({})", where.second);
    // One upstream took them all: the count before says how many.
    if (answered.counts.size() > 1) line += fmt::format(" ×{}", count);
  }
  for (size_t i = 0; i < failing_upstreams.counts.size(); ++i) {
    const std::string& upstream = failing_upstreams.counts[i].first;
    line += fmt::format("; {}: ", upstream.empty() ? "upstream" : upstream);
    for (size_t j = 0; j < failures[i].counts.size(); ++j) {
      if (j > 0) line += ", ";
      line += fmt::format("{} ×{}", failures[i].counts[j].first, failures[i].counts[j].second);
    }
  }
  return line;
}

}  // namespace varnel
