/*
 * Checks the path from a query string to a usage report: parse_usage_query turns the text and a
 * fixed clock into a UsageQuery, a UsageSummary built on it takes raw log lines one by one, and
 * its rows and total are read directly or as JSON. The tests share the same log lines and the same
 * present moment, so default date spans come out alike on each run.
 */
#include "usage_summary.h"

#include <gtest/gtest.h>

namespace brellix {
namespace {

using namespace std::chrono;

// 2026-12-18 15:04:05 UTC.
const system_clock::time_point noon_ish = sys_days(2026y / 12 / 18) + 15h + 4min + 5s;

// Records as a relay writes them: two people, two models, three days, a failure, a request the
// upstream reported no counts for, and two lines that are no record.
const char* const fixture[] = {
    R"({"time":"2026-12-16T23:59:59.900Z","port":8081,"host":"h","user":"alice","model":"m1","session":"s","status":200,"outcome":"completed","tokens_in":100,"cached":40,"tokens_out":10,"reasoning":2})",
    R"({"time":"2026-12-17T00:00:00.100Z","port":8081,"host":"h","user":"alice","model":"m2","session":"s","status":200,"outcome":"completed","tokens_in":200,"cached":0,"tokens_out":20,"reasoning":0})",
    R"({"time":"2026-12-17T08:00:00.000Z","port":8081,"host":"h","user":"bob","model":"m1","session":"s","status":200,"outcome":"failed","tokens_in":5,"cached":0,"tokens_out":0,"reasoning":0})",
    R"({"time":"2026-12-17T09:00:00.000Z","port":8081,"host":"h","user":"bob","model":"m1","session":"s","status":502,"outcome":"upstream error"})",
    R"({"time":"2026-12-18T10:00:00.000Z","port":8081,"host":"h","user":"alice","model":"m1","session":"s","status":200,"outcome":"completed","tokens_in":1000,"cached":500,"tokens_out":100,"reasoning":50})",
    R"({"time":"2026-12-18T10:00:0)",
    "not json at all",
};

// Feeds in the two lines that are no record as well, so add_record has to pass over them. The
// first two lines stand 200 ms apart across midnight UTC, which shows up a day taken from local
// time.
UsageSummary summed(const UsageQuery& query) {
  UsageSummary summary(query);
  for (const char* line : fixture) summary.add_record(line);
  return summary;
}

TEST(UsageSummary, GroupsAndFiltersTheRecords) {
  struct Case {
    const char* query;
    std::map<std::string, UsageCounts> rows;
  };
  // The third field counts requests that came with token counts. It separates bob's two failures:
  // the first reported 5 input tokens and has 1 there, the 502 reported none and has 0.
  const UsageCounts a16{1, 0, 1, 100, 40, 10, 2}, a17{1, 0, 1, 200, 0, 20, 0}, b17_failed{1, 1, 1, 5, 0, 0, 0},
      b17_502{1, 1, 0, 0, 0, 0, 0}, a18{1, 0, 1, 1000, 500, 100, 50};
  auto sum = [](std::initializer_list<UsageCounts> parts) {
    UsageCounts total;
    for (const UsageCounts& part : parts) total += part;
    return total;
  };
  // The row for 2026-12-17 adds up to 3 requests, 2 failures and 205 input tokens. In the last
  // case %69 is an escaped i, so the filter matches alice only once the value is decoded.
  const Case cases[] = {
      {"", {{"2026-12-16", a16}, {"2026-12-17", sum({a17, b17_failed, b17_502})}, {"2026-12-18", a18}}},
      {"by=model", {{"m1", sum({a16, b17_failed, b17_502, a18})}, {"m2", a17}}},
      {"by=user", {{"alice", sum({a16, a17, a18})}, {"bob", sum({b17_failed, b17_502})}}},
      // The edges of the span are whole UTC days, both included.
      {"since=2026-12-17&until=2026-12-17&by=user", {{"alice", a17}, {"bob", sum({b17_failed, b17_502})}}},
      {"user=alice&by=model", {{"m1", sum({a16, a18})}, {"m2", a17}}},
      {"user=bob&since=2026-12-18", {}},
      {"user=al%69ce&until=2026-12-16", {{"2026-12-16", a16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = parse_usage_query(c.query, noon_ish);
    ASSERT_TRUE(query) << query.error().message();
    UsageSummary summary = summed(*query);
    std::map<std::string, UsageCounts> rows(summary.rows().begin(), summary.rows().end());
    EXPECT_EQ(rows, c.rows);
    // Summed from the expected rows, so a total that ignored the filters would fail.
    UsageCounts total;
    for (const auto& [key, counts] : c.rows) total += counts;
    EXPECT_EQ(summary.total(), total);
  }
}

TEST(UsageSummary, QueryDefaultsAndFaults) {
  auto plain = parse_usage_query("", noon_ish);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->since, "2026-11-19");
  EXPECT_EQ(plain->until, "2026-12-18");
  EXPECT_EQ(plain->by, UsageBy::Day);
  // Both ends count: 12 days of November and 18 of December.
  EXPECT_EQ(days_between(plain->since, plain->until).size(), 30u);
  // The 30 days run back from the given until, not from the clock: 31 January, 28 days of
  // February, 1 March.
  auto ending = parse_usage_query("until=2026-03-01", noon_ish);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->since, "2026-01-31");

  struct Fault {
    const char* query;
    const char* message;
  };
  const Fault faults[] = {
      {"since=2026-13-01", "invalid since \"2026-13-01\": expected a UTC day, 2026-12-01"},
      {"until=yesterday", "invalid until \"yesterday\": expected a UTC day, 2026-12-01"},
      {"by=session", "invalid by \"session\": expected day, model or user"},
      {"since=2026-12-10&until=2026-12-01", "since 2026-12-10 comes after until 2026-12-01"},
      {"since=2024-01-01&until=2026-01-01", "since 2024-01-01 to until 2026-01-01 is more than 400 days"},
      {"key=abc", "unknown parameter \"key\": this route takes since, until, by and user"},
      {"user=", "invalid user: empty"},
      {"user=%4", "invalid \"user\": a broken percent escape"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.query);
    auto query = parse_usage_query(fault.query, noon_ish);
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().message(), fault.message);
  }
}

TEST(UsageSummary, RowsReadAsVarnelUsageJson) {
  auto query = parse_usage_query("by=user&since=2026-12-17", noon_ish);
  ASSERT_TRUE(query);
  UsageSummary summary = summed(*query);
  nlohmann::json rows = usage_rows_json(summary);
  // Parsing and dumping the expected text drops its whitespace and sorts its keys, so only the
  // content and the order of the rows matter.
  EXPECT_EQ(rows.dump(), nlohmann::json::parse(R"({"by":"user","since":"2026-12-17","until":"2026-12-18","rows":[
    {"user":"alice","requests":2,"failures":0,"tokens_in":1200,"cached":500,"tokens_out":120,"reasoning":50},
    {"user":"bob","requests":2,"failures":2,"tokens_in":5,"cached":0,"tokens_out":0,"reasoning":0}],
    "total":{"requests":4,"failures":2,"tokens_in":1205,"cached":500,"tokens_out":120,"reasoning":50}})").dump());
  auto none = parse_usage_query("user=bob&by=model&since=2026-12-17&until=2026-12-17", noon_ish);
  ASSERT_TRUE(none);
  // Takes the 502 record alone. Bob's other request that day would bring token counts into the row
  // and hide the nulls, which mean that nothing was reported, unlike a reported 0.
  UsageSummary uncounted(*none);
  uncounted.add_record(fixture[3]);
  EXPECT_EQ(usage_rows_json(uncounted)["rows"][0].dump(),
            R"({"cached":null,"failures":1,"model":"m1","reasoning":null,"requests":1,"tokens_in":null,"tokens_out":null})");
}

}  // namespace
}  // namespace brellix
