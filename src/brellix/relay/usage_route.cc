#include "usage_route.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "http_response.h"
#include "usage_summary.h"
#include "usage_windows.h"

namespace brellix {

using json = nlohmann::json;

namespace {

bool send(ClientConnection& connection, const RequestHead& head, const FixedAnswer& answer,
          std::chrono::milliseconds write_timeout) {
  std::string bytes = wire_bytes(answer, head.keep_alive);
  std::string_view parts[] = {bytes};
  return connection.write_all(parts, write_timeout) && head.keep_alive;
}

// Sums the shared day hashes of every user the query covers: the one it names, else everyone in
// the keys file.
Result<void> add_shared(UsageSummary& summary, const UsageSources& sources) {
  std::vector<std::string> users =
      summary.query().user.empty() ? sources.callers.names() : std::vector<std::string>{summary.query().user};
  std::vector<std::pair<std::string, std::string>> keys;
  for (const std::string& day : days_between(summary.query().since, summary.query().until)) {
    for (const std::string& user : users) keys.emplace_back(user, day);
  }
  auto read = sources.limits.read_usage(keys);
  if (!read) return std::unexpected(read.error());
  for (size_t i = 0; i < keys.size(); ++i) {
    // A model name may hold '|'; the count's name after the last one never does.
    std::map<std::string, UsageCounts, std::less<>> by_model;
    for (const auto& [field, amount] : (*read)[i]) {
      size_t bar = field.rfind('|');
      if (bar == std::string::npos) continue;
      count_named(by_model[field.substr(0, bar)], std::string_view(field).substr(bar + 1)) += amount;
    }
    for (const auto& [model, counts] : by_model) summary.add(keys[i].second, keys[i].first, model, counts);
  }
  return {};
}

json budgets_of(const Caller& caller, UsageLimits& limits) {
  json budgets = json::array();
  if (caller.tokens.day == 0 && caller.tokens.month == 0) return budgets;
  auto now = std::chrono::system_clock::now();
  UsageWindows windows = usage_windows(now);
  std::optional<Tally> tally = limits.spent(caller.user, now);
  auto budget = [&](std::string_view window, std::string_view period, uint64_t tokens, uint64_t spent) {
    json entry{{"window", window}, {"period", period}, {"tokens", tokens}, {"spent", nullptr}, {"left", nullptr}};
    // Unknown while the counts do not answer, which is not the same as nothing spent.
    if (tally) {
      entry["spent"] = spent;
      entry["left"] = spent >= tokens ? 0 : tokens - spent;
    }
    budgets.push_back(std::move(entry));
  };
  if (caller.tokens.day != 0) budget("day", windows.day, caller.tokens.day, tally ? tally->day_tokens : 0);
  if (caller.tokens.month != 0) budget("month", windows.month, caller.tokens.month, tally ? tally->month_tokens : 0);
  return budgets;
}

FixedAnswer usage_answer(const RequestHead& head, const Caller& caller, const UsageSources& sources, std::string& why) {
  std::string_view target = head.target;
  size_t mark = target.find('?');
  auto query = parse_usage_query(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1),
                                 std::chrono::system_clock::now());
  if (!query) return error_answer(400, query.error().message(), "invalid_request_error", "invalid_request");
  // On a relay with a keys file a person sees their own requests; an admin sees anyone's.
  if (!caller.user.empty() && !caller.admin) {
    if (!query->user.empty() && query->user != caller.user) {
      return error_answer(403, fmt::format("{} may read their own usage alone; an admin key reads anyone's", caller.user),
                          "invalid_request_error", "forbidden");
    }
    query->user = caller.user;
  }
  UsageSummary summary(*query);
  Result<void> added = sources.shared ? add_shared(summary, sources)
                       : sources.usage_file.empty() ? Result<void>()
                                                    : add_usage_files(summary, sources.usage_file);
  if (!added) {
    // Where it failed (a path, the store's address) is for the log, not for every caller.
    why = fmt::format("{}", fmt::join(added.error().chain(), ": "));
    return error_answer(503, "usage cannot be read now; try again later", "server_error", "usage_unavailable");
  }
  json document = usage_rows_json(summary);
  document["scope"] = sources.shared ? "shared" : "replica";
  if (!query->user.empty()) document["user"] = query->user;
  document["budgets"] = budgets_of(caller, sources.limits);
  return FixedAnswer{200, "application/json", document.dump(-1, ' ', false, json::error_handler_t::replace)};
}

}  // namespace

bool answer_usage(ClientConnection& connection, const RequestHead& head, const Caller& caller,
                  const UsageSources& sources, Ledger& ledger, std::chrono::milliseconds write_timeout) {
  RequestRecord record = ledger.open(head, caller.user);
  auto started = std::chrono::steady_clock::now();
  FixedAnswer answer = usage_answer(head, caller, sources, record.message);
  record.status = answer.status;
  record.outcome = answer.status == 200 ? "completed" : "rejected";
  record.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ledger.close(record, caller.secrets);
  return send(connection, head, answer, write_timeout);
}

UsageFields usage_fields(const RequestRecord& record) {
  UsageCounts counts{.requests = 1, .failures = record.status >= 400 || record.outcome == "failed" ? 1 : 0};
  if (record.usage && record.usage->dropped.empty()) {
    counts.with_usage = 1;
    counts.tokens_in = std::max<int64_t>(record.usage->input, 0);
    counts.cached = std::max<int64_t>(record.usage->cached, 0);
    counts.tokens_out = std::max<int64_t>(record.usage->output, 0);
    counts.reasoning = std::max<int64_t>(record.usage->reasoning, 0);
  }
  UsageFields fields;
  for (std::string_view name : usage_count_names) {
    int64_t amount = count_named(counts, name);
    if (amount != 0) fields.emplace_back(fmt::format("{}|{}", record.model, name), amount);
  }
  return fields;
}

}  // namespace brellix
