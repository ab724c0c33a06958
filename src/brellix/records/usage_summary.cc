/*
 * Turns a usage query into a checked range of UTC days, then sums usage records into rows and
 * writes them as JSON. `parse_usage_query` fills the `UsageQuery` a `UsageSummary` is built with.
 * `add_usage_files` feeds it lines through `add_record`, which reads the counts and hands them to
 * `add`, where the query's days and user are applied and the row and the total grow together. Days
 * travel as "YYYY-MM-DD" text and become calendar days only for arithmetic. `usage_rows_json`
 * reads the finished summary.
 */
#include "usage_summary.h"

#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "text.h"

namespace brellix {

using json = nlohmann::json;
using varnel::fail;

namespace {

// Counted with both ends, so the code steps back 29 days: a span ending 2026-12-30 starts
// 2026-12-01.
constexpr int default_days = 30;
// A year and a month of days at most: what the shared counts keep, and a bound on one answer's work.
constexpr size_t max_days = 400;
// The rotated files a relay keeps are far fewer; this only bounds the search for them.
constexpr int max_generations = 100;

// Takes exactly ten characters with dashes at positions 4 and 7. The length is tested first, so
// the indexing after it stays inside the text.
std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
  int year = 0;
  unsigned month = 0, day = 0;
  auto number = [&](size_t at, size_t width, auto& out) {
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, out);
    // `from_chars` stops quietly at the first character that does not fit, so the end is checked
    // too: "1x" would otherwise read as 1.
    return ec == std::errc() && end == text.data() + at + width;
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !number(0, 4, year) || !number(5, 2, month) ||
      !number(8, 2, day)) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Numbers that parse may still name no day: 2026-02-30 is turned away here.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// The zero padding matters beyond looks: `UsageSummary::add` compares days as text, which follows
// the calendar only at a fixed width.
std::string day_text(std::chrono::sys_days day) {
  std::chrono::year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// The query is ours to read: names, dates and three words, none needing more than '%40' for '@'.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      unsigned value = 0;
      // Both hex digits must be there: in "a%4", `i` is 1 and 3 >= 3 refuses it, while "%40"
      // passes with 2 < 3.
      if (i + 2 >= text.size()) return std::nullopt;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
    }
  }
  return out;
}

// A count that is missing, not an integer or negative reads as 0, so one odd record cannot lower a
// sum.
int64_t count_of(const json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_number_integer() ? std::max<int64_t>(it->get<int64_t>(), 0) : 0;
}

}  // namespace

// These words also name each row's key in the JSON. `parse_usage_query` spells them again for
// `by`, so a new grouping has to be added in both.
std::string_view to_string(UsageBy by) {
  switch (by) {
    case UsageBy::Day: return "day";
    case UsageBy::Model: return "model";
    case UsageBy::User: return "user";
  }
  return "day";
}

// Parameters may come in any order, and a repeated one takes its last value. Names are compared
// undecoded; only values are. The checks that need both days wait until the whole query is read.
Result<UsageQuery> parse_usage_query(std::string_view query, std::chrono::system_clock::time_point now) {
  auto today = std::chrono::floor<std::chrono::days>(now);
  UsageQuery asked{.since = day_text(today - std::chrono::days(default_days - 1)), .until = day_text(today)};
  bool since_given = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    auto value = percent_decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return fail("invalid {}: a broken percent escape", varnel::debug_quote(name));
    // Checked as soon as it is read, so the error can name the parameter and quote what was sent.
    if (name == "since" || name == "until") {
      if (!parse_day(*value)) return fail("invalid {} {}: expected a UTC day, 2026-12-01", name, varnel::debug_quote(*value));
      (name == "since" ? asked.since : asked.until) = *value;
      since_given = since_given || name == "since";
    } else if (name == "by") {
      if (*value == "day") {
        asked.by = UsageBy::Day;
      } else if (*value == "model") {
        asked.by = UsageBy::Model;
      } else if (*value == "user") {
        asked.by = UsageBy::User;
      } else {
        return fail("invalid by {}: expected day, model or user", varnel::debug_quote(*value));
      }
    } else if (name == "user") {
      // An empty `user` in `UsageQuery` means everybody, so "user=" is refused rather than
      // silently widening the answer.
      if (value->empty()) return fail("invalid user: empty");
      asked.user = *value;
    } else {
      return fail("unknown parameter {}: this route takes since, until, by and user", varnel::debug_quote(name));
    }
  }
  // An `until` alone keeps the span of 30 days, ending there.
  if (!since_given) asked.since = day_text(*parse_day(asked.until) - std::chrono::days(default_days - 1));
  auto since = parse_day(asked.since);
  auto until = parse_day(asked.until);
  if (*until < *since) return fail("since {} comes after until {}", asked.since, asked.until);
  // The difference is one less than the days covered: 399 apart is 400 days and passes, 400 apart
  // is 401 and fails.
  if (static_cast<size_t>((*until - *since).count()) >= max_days) {
    return fail("since {} to until {} is more than {} days", asked.since, asked.until, max_days);
  }
  return asked;
}

// A day that does not parse also gives an empty list. The cap holds for callers whose days did not
// come through `parse_usage_query`.
std::vector<std::string> days_between(std::string_view since, std::string_view until) {
  std::vector<std::string> days;
  auto first = parse_day(since);
  auto last = parse_day(until);
  if (!first || !last) return days;
  for (auto day = *first; day <= *last && days.size() < max_days; day += std::chrono::days(1)) {
    days.push_back(day_text(day));
  }
  return days;
}

// A new count has to be added here as well as in `count_named` and `usage_count_names`, or it is
// lost when rows are summed.
UsageCounts& UsageCounts::operator+=(const UsageCounts& other) {
  requests += other.requests;
  failures += other.failures;
  with_usage += other.with_usage;
  tokens_in += other.tokens_in;
  cached += other.cached;
  tokens_out += other.tokens_out;
  reasoning += other.reasoning;
  return *this;
}

// Expects a name from `usage_count_names`; `reasoning` is what remains after the other six. The
// reference points into `counts`, so callers can write through it and must not outlive it.
int64_t& count_named(UsageCounts& counts, std::string_view name) {
  if (name == "requests") return counts.requests;
  if (name == "failures") return counts.failures;
  if (name == "with_usage") return counts.with_usage;
  if (name == "tokens_in") return counts.tokens_in;
  if (name == "cached") return counts.cached;
  if (name == "tokens_out") return counts.tokens_out;
  return counts.reasoning;
}

void UsageSummary::add(std::string_view day, std::string_view user, std::string_view model,
                       const UsageCounts& counts) {
  // Text comparison is enough here, since year, month and day stand in that order at fixed widths.
  if (day < query_.since || day > query_.until) return;
  if (!query_.user.empty() && user != query_.user) return;
  std::string_view key = query_.by == UsageBy::Day ? day : query_.by == UsageBy::Model ? model : user;
  // The map's `std::less<>` lets a view be looked up directly; a string is built only when a row
  // is new.
  auto it = rows_.find(key);
  if (it == rows_.end()) it = rows_.emplace(std::string(key), UsageCounts{}).first;
  it->second += counts;
  total_ += counts;
}

void UsageSummary::add_record(std::string_view line) {
  // With exceptions off, a broken line, such as one cut short, gives a discarded value, which is
  // no object and is skipped below.
  json record = json::parse(line, nullptr, false);
  if (!record.is_object()) return;
  auto text = [&](const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string time = text("time");
  if (time.size() < 10) return;
  UsageCounts counts{.requests = 1};
  int64_t status = count_of(record, "status");
  // One request adds at most one failure, even when it has both a status of 502 and the outcome
  // "failed".
  counts.failures = status >= 400 || text("outcome") == "failed" ? 1 : 0;
  // A record without token counts is not one with zero tokens.
  if (record.contains("tokens_in")) {
    counts.with_usage = 1;
    counts.tokens_in = count_of(record, "tokens_in");
    counts.cached = count_of(record, "cached");
    counts.tokens_out = count_of(record, "tokens_out");
    counts.reasoning = count_of(record, "reasoning");
  }
  // The first ten characters serve as the day without being parsed. The temporary strings last
  // until the call returns, and `add` copies the key it keeps.
  add(std::string_view(time).substr(0, 10), text("user"), text("model"), counts);
}

Result<void> add_usage_files(UsageSummary& summary, const std::filesystem::path& path) {
  for (int generation = 0; generation < max_generations; ++generation) {
    std::filesystem::path file = generation == 0 ? path : std::filesystem::path(fmt::format("{}.{}", path.string(), generation));
    std::error_code error;
    // Numbering is taken as unbroken: after PATH, PATH.1 and PATH.2, a missing PATH.3 ends the
    // loop. A missing file leaves `error` clear, so a set one means the check itself failed.
    if (!std::filesystem::exists(file, error)) {
      if (error) return fail("reading {}: {}", file.string(), error.message());
      break;
    }
    std::ifstream in(file);
    if (!in) return fail("reading {}: cannot open it", file.string());
    std::string line;
    while (std::getline(in, line)) summary.add_record(line);
    // `getline` ends the same way at the end of the file and on a failed read; only `bad` tells
    // them apart. Lines added before a failure stay in the summary.
    if (in.bad()) return fail("reading {}: a read failed", file.string());
  }
  return {};
}

json usage_rows_json(const UsageSummary& summary) {
  auto row = [](const UsageCounts& counts) {
    // Null keeps "nobody reported tokens" apart from a real sum of 0. The total follows the same
    // rule.
    auto tokens = [&](int64_t value) { return counts.with_usage > 0 ? json(value) : json(nullptr); };
    return json{{"requests", counts.requests},         {"failures", counts.failures},
                {"tokens_in", tokens(counts.tokens_in)}, {"cached", tokens(counts.cached)},
                {"tokens_out", tokens(counts.tokens_out)}, {"reasoning", tokens(counts.reasoning)}};
  };
  std::string by(to_string(summary.query().by));
  json rows = json::array();
  for (const auto& [key, counts] : summary.rows()) {
    json entry = row(counts);
    entry[by] = key;
    rows.push_back(std::move(entry));
  }
  return json{{"by", by},
              {"since", summary.query().since},
              {"until", summary.query().until},
              {"rows", std::move(rows)},
              {"total", row(summary.total())}};
}

}  // namespace brellix
