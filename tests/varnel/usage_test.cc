/*
 * Tests the usage report from the record files up to the finished table or JSON. A fixture writes
 * the files of two ports, one of them rotated, and a config in which only one profile has prices;
 * the tests then call usage_report with a fixed time as now. Others go below the report, to the
 * record parser, the listing and reading of files and the reading of --since, or beside it, to
 * prices kept in the config file. Much of the checking concerns the line between an unknown value,
 * shown as — or null, and a real zero.
 */
#include "usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config.h"
#include "harness.h"
#include "relay_defaults.h"
#include "usage_command.h"

namespace varnel {
namespace usage_test {

using nlohmann::json;
using testing::ScopedEnv;
using testing::UserHome;

// Builds the now that usage_report and parse_since take as an argument, so windows such as 7d do
// not depend on the clock.
std::chrono::system_clock::time_point at(std::time_t seconds) { return std::chrono::system_clock::from_time_t(seconds); }

// 2026-12-17T12:00:00Z
constexpr std::time_t now_seconds = 1797508800;

// Two relays' records: DeepSeek on 4444 (two sessions, one request without usage, one failure)
// and OpenRouter on 4555, whose oldest record lies outside the default week.
const char* const records_4444 =
    R"({"time":"2026-12-15T10:00:00.000Z","port":4444,"host":"api.deepseek.com","model":"deepseek-chat","session":"s1","status":200,"outcome":"completed","tokens_in":1000,"cached":800,"tokens_out":100,"reasoning":0})"
    "\n"
    R"({"time":"2026-12-15T23:30:00.000Z","port":4444,"host":"api.deepseek.com","model":"deepseek-reasoner","session":"s1","status":200,"outcome":"completed","tokens_in":2000,"cached":0,"tokens_out":500,"reasoning":300})"
    "\n";
// Both records have status 200 and only one counts as failed in the tables, so a failure is told
// by the outcome and not by the status alone.
const char* const records_4444_newer =
    R"({"time":"2026-12-16T08:00:00.000Z","port":4444,"host":"api.deepseek.com","model":"deepseek-chat","session":"s2","status":200,"outcome":"completed"})"
    "\n"
    R"({"time":"2026-12-16T09:00:00.000Z","port":4444,"host":"api.deepseek.com","model":"deepseek-chat","session":"s2","status":200,"outcome":"failed"})"
    "\n";
// The rejected request of November also counts as a failure once a window reaches back to it. Both
// records share one model, which no profile prices.
const char* const records_4555 =
    R"({"time":"2026-11-01T10:00:00.000Z","port":4555,"host":"openrouter.ai","model":"vendor/model","session":"s3","status":401,"outcome":"rejected"})"
    "\n"
    R"({"time":"2026-12-16T10:00:00.000Z","port":4555,"host":"openrouter.ai","model":"vendor/model","session":"s3","status":200,"outcome":"completed","tokens_in":500,"cached":100,"tokens_out":50,"reasoning":10})"
    "\n";

// Replaces whatever the file held, and closes it before returning, so a test can call this on a
// file from SetUp to swap its records.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// gtest builds a new fixture for each test, so a test may change the config or rewrite the files
// without disturbing the next.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Days are local; the expected tables are written for UTC.
    env.set("TZ", "UTC");
    // Changing TZ alone need not reach the C library's time functions; tzset makes them read it
    // again.
    tzset();
    state = dir.root / "state";
    std::filesystem::create_directories(state);
    // 4444's file has rotated once: the older records moved to .1.
    write(state / "brellix-4444.usage.jsonl.1", records_4444);
    // The name without a number is the file still being written, and it is read before the rotated
    // ones.
    write(state / "brellix-4444.usage.jsonl", records_4444_newer);
    write(state / "brellix-4555.usage.jsonl", records_4555);
    // Prices are per million tokens, and cached tokens are part of the input, charged at their own
    // price. For 15 December that is 2,200 x 0.27 + 800 x 0.07 + 600 x 1.10 = 1,310 millionths,
    // shown as $0.0013. Reasoning tokens are already within the output and add nothing.
    config.profiles["deepseek"] = ProfileConfig{.provider = "deepseek", .port = 4444, .price_input = 0.27,
                                                .price_cached_input = 0.07, .price_output = 1.10};
    // Without prices here, this port's cost can come only from the listed prices handed to
    // usage_report; otherwise it is unknown.
    config.profiles["router"] = ProfileConfig{.provider = "openrouter", .port = 4555};
  }

  // Runs the report at the fixed now and returns it without its heading line, so the expected
  // tables need not repeat the window. A failed report marks the test as failed and gives an empty
  // string, since EXPECT_TRUE does not stop the function and there is no text to cut.
  std::string report(UsageArgs args, ListedPrices listed = {}) {
    auto text = usage_report(args, config, state, at(now_seconds), std::move(listed));
    EXPECT_TRUE(text) << text.error().message();
    if (!text) return {};
    // The first line names the window and the ports.
    return text->substr(text->find('\n') + 1);
  }

  ScopedEnv env;
  UserHome dir;
  std::filesystem::path state;
  ConfigFile config;
};

// An unknown cost spreads in one case and not in the other. Tokens without a price make the row
// and the total —, because a sum without them would be too low. Requests that reported no tokens
// leave the total alone: session s2 shows — while the total stays $0.0013.
TEST_F(UsageTest, GroupsSumsAndPricesEachWay) {
  // Listed prices are found by host and model. This one has no cached price, so all 500 input
  // tokens cost 2.0 per million: 0.0010, plus 50 x 8.0 per million for output, gives $0.0014.
  ListedPrices openrouter = {{{"openrouter.ai", "vendor/model"}, TokenPrices{.input = 2.0, .output = 8.0}}};
  struct Case {
    const char* name;
    UsageArgs args;
    ListedPrices listed;
    std::string table;
  } cases[] = {
      {"every port by day, with OpenRouter's listed price (cached input at the input price)",
       {.all = true, .grouping = UsageGrouping::Day}, openrouter,
       "DAY         REQUESTS  FAILED  INPUT  CACHED  OUTPUT  REASONING     COST\n"
       "2026-12-15         2       0  3,000     800     600        300  $0.0013\n"
       "2026-12-16         3       1    500     100      50         10  $0.0014\n"
       "TOTAL              5       1  3,500     900     650        310  $0.0027\n"},
      {"by model: no price for OpenRouter's model leaves its row and the total unknown",
       {.all = true, .grouping = UsageGrouping::Model}, {},
       "MODEL              REQUESTS  FAILED  INPUT  CACHED  OUTPUT  REASONING     COST\n"
       "deepseek-chat             3       1  1,000     800     100          0  $0.0002\n"
       "deepseek-reasoner         1       0  2,000       0     500        300  $0.0011\n"
       "vendor/model              1       0    500     100      50         10        —\n"
       "TOTAL                     5       1  3,500     900     650        310        —\n"},
      {"one profile by session: a session without token counts shows none, not zero",
       {.profile = "deepseek", .grouping = UsageGrouping::Session}, {},
       "SESSION  REQUESTS  FAILED  INPUT  CACHED  OUTPUT  REASONING     COST\n"
       "s1              2       0  3,000     800     600        300  $0.0013\n"
       "s2              2       1      —       —       —          —        —\n"
       "TOTAL           4       1  3,000     800     600        300  $0.0013\n"},
      {"by port since a date that takes in the old refusal",
       {.all = true, .grouping = UsageGrouping::Port, .since = "2026-11-01"}, {},
       "PORT   REQUESTS  FAILED  INPUT  CACHED  OUTPUT  REASONING     COST\n"
       "4444          4       1  3,000     800     600        300  $0.0013\n"
       "4555          2       1    500     100      50         10        —\n"
       "TOTAL         6       2  3,500     900     650        310        —\n"},
      {"the last 24 hours hold nothing", {.all = true, .since = "24h"}, {}, "No requests recorded.\n"},
  };
  // The last case is empty because 24 hours before now is noon on 16 December and the newest
  // record is from 10:00 that day.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report(c.args, c.listed), c.table);
  }
}

// The JSON rows say what the table says: each table line, read back cell by cell, matches its row.
TEST_F(UsageTest, JsonMatchesTheTable) {
  // Runs every grouping, since each names its key differently in the JSON and has its own first
  // column in the table.
  for (UsageGrouping grouping : {UsageGrouping::Day, UsageGrouping::Model, UsageGrouping::Session, UsageGrouping::Port}) {
    SCOPED_TRACE(std::string(to_string(grouping)));
    // The early date brings in the refused request, which has no token counts, so null values are
    // compared too.
    UsageArgs args{.all = true, .grouping = grouping, .since = "2026-11-01"};
    std::string table = report(args);
    args.json = true;
    auto text = usage_report(args, config, state, at(now_seconds));
    ASSERT_TRUE(text);
    json document = json::parse(*text);
    EXPECT_EQ(document["by"], std::string(to_string(grouping)));
    EXPECT_EQ(document["since"], "2026-11-01T00:00:00");

    // Rebuilds a table line from a JSON row, one space between cells. Each field must be present,
    // since reading a missing key from a const json is undefined; an unknown value is given as
    // null and becomes —.
    auto cells = [](const json& row, std::string key) {
      auto count = [&](const char* name) {
        if (row[name].is_null()) return std::string("—");
        std::string digits = std::to_string(row[name].get<int64_t>());
        return digits;
      };
      std::string cost = row["cost"].is_null() ? "—" : fmt::format("${:.4f}", row["cost"].get<double>());
      return fmt::format("{} {} {} {} {} {} {} {}", key, count("requests"), count("failures"), count("tokens_in"),
                         count("cached"), count("tokens_out"), count("reasoning"), cost);
    };
    std::vector<std::string> from_json;
    for (const json& row : document["rows"]) {
      // The row's key is stored under the grouping's own name, such as "model" or "port". A port
      // is a number in the JSON, so it is turned into text before comparing.
      const json& key = row[std::string(to_string(grouping))];
      from_json.push_back(cells(row, key.is_string() ? key.get<std::string>() : std::to_string(key.get<int>())));
    }
    from_json.push_back(cells(document["total"], "TOTAL"));

    std::vector<std::string> from_table;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    // Splitting on white space drops the column padding, and removing the commas turns 3,000 back
    // into 3000, the form the JSON side prints. The total is the last line on both sides.
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string word, joined;
      while (words >> word) {
        std::erase(word, ',');
        joined += (joined.empty() ? "" : " ") + word;
      }
      from_table.push_back(joined);
    }
    EXPECT_EQ(from_json, from_table);
  }
}

// Names reach the records from outside, so quotes, line breaks and control characters must survive
// parsing unchanged and yet not break the table's layout.
TEST_F(UsageTest, HostileNamesReadBackExactlyAndStayInTheirCell) {
  // Mixes characters that JSON must escape with DEL, which it may leave as it is, and a dash of
  // several bytes, which the table must print unescaped.
  const std::string model = "m\"\\\n\r\t\x01\x1f\x7f—";
  json line = {{"time", "2026-12-16T11:00:00.000Z"}, {"port", 4444}, {"host", "h"}, {"model", model},
               {"session", "s\"\n"}, {"status", 200}, {"outcome", "completed"}, {"tokens_in", 1},
               {"cached", 0}, {"tokens_out", 1}, {"reasoning", 0}};
  auto record = parse_usage_record(line.dump());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->model, model);
  EXPECT_EQ(record->session, "s\"\n");

  // Leaves this one record as all that port 4444 has, so the table's line count is known.
  std::filesystem::remove(state / "brellix-4444.usage.jsonl.1");
  write(state / "brellix-4444.usage.jsonl", line.dump() + "\n");
  std::string table = report({.profile = "deepseek", .grouping = UsageGrouping::Model});
  EXPECT_NE(table.find(R"("m\"\\\n\r\t\u{1}\u{1f}\u{7f}—")"), std::string::npos) << table;
  // Heading, one row and total make three line ends; a line break printed raw from the name would
  // add a fourth.
  EXPECT_EQ(std::ranges::count(table, '\n'), 3) << table;
}

// Plain lines take a quicker path than those with escapes or other JSON; both read the same.
TEST(UsageRecordParse, EveryLineReadsAsTheJsonLibraryReadsIt) {
  // The expected result for the plain line, for the same line with spaces and an escaped slash,
  // and for the line whose counts are unusable.
  UsageRecord base{.time = "2026-12-16T08:00:00.000Z", .port = 4444, .host = "h", .model = "a/b", .status = 200,
                   .outcome = "completed"};
  UsageRecord counted = base;
  // A negative count passes through the parser unchanged; it is the summing that ignores it. The
  // unknown member "extra" on that line is skipped.
  counted.tokens_in = 5;
  counted.cached = 0;
  counted.tokens_out = -1;
  struct Case {
    const char* line;
    std::optional<UsageRecord> record;
  } cases[] = {
      {R"({"time":"2026-12-16T08:00:00.000Z","port":4444,"host":"h","model":"a/b","status":200,"outcome":"completed"})", base},
      {R"({ "time" : "2026-12-16T08:00:00.000Z", "port" : 4444, "host" : "h", "model" : "a\/b", "status" : 200, "outcome" : "completed" })", base},
      {R"({"time":"2026-12-16T08:00:00.000Z","port":4444,"host":"h","model":"a/b","status":200,"outcome":"completed","tokens_in":5,"cached":0,"tokens_out":-1,"extra":{"x":[1,true]}})", counted},
      {R"({"time":"2026-12-16T08:00:00.000Z","port":4444,"host":"h","model":"a/b","status":200,"outcome":"completed","tokens_in":5.0,"cached":null,"tokens_out":"7","reasoning":false})", base},
      {R"({"time":"2026-12-16T08:00:00.000Z","port":"4444"})", std::nullopt},
      {R"({"time":"2026-12-16T08:00:00.000Z","port":70000})", std::nullopt},
      {R"({"time":"2026-12-16T08:00:00.000Z","port":-1})", std::nullopt},
      {R"({"time":1,"port":4444})", std::nullopt},
      {R"({"port":4444})", std::nullopt},
      {R"({"time":"2026-12-16T08:00:00.000Z","port":4444)", std::nullopt},
      {R"({"time":"2026-12-16T08:00:00.000Z","port":4444} x)", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
  };
  // A count that is not an integer, such as 5.0, null or "7", is read as absent and the record is
  // kept. A time that is missing or not a string, or a port that is not a number or does not fit
  // 16 bits, refuses the whole line, as does text after the closing brace.
  for (const Case& c : cases) {
    auto record = parse_usage_record(c.line);
    EXPECT_EQ(record, c.record) << c.line;
  }
}

TEST_F(UsageTest, ReadsEachFileOnceAndSkipsTornLines) {
  // A rotation between listing and opening shows one file under two names; a killed relay may
  // leave half a line; neither may count.
  std::filesystem::create_hard_link(state / "brellix-4444.usage.jsonl.1", state / "brellix-4444.usage.jsonl.2");
  // The half line carries a time inside the window, so it would show up in the result if it were
  // taken for a record.
  std::ofstream(state / "brellix-4444.usage.jsonl", std::ios::app) << R"({"time":"2026-12-16T12:00:00.000Z","por)";
  std::vector<std::string> times;
  auto files = usage_files(state, 4444);
  // The start cuts through 15 December: the record of 10:00 is dropped and that of 23:30 kept.
  // Records arrive file by file, the current file first, so the times are not in order overall; a
  // caller must not rely on that.
  auto read = read_usage_records(files, "2026-12-15T12:00:00", [&](const UsageRecord& r) { times.push_back(r.time); });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(times, (std::vector<std::string>{"2026-12-16T08:00:00.000Z", "2026-12-16T09:00:00.000Z",
                                             "2026-12-15T23:30:00.000Z"}));
  // Port 4444 has three file names by now and is still listed once.
  EXPECT_EQ(usage_ports(state), (std::vector<uint16_t>{4444, 4555}));
}

// A FIFO under a rotated file's name would block the open, and the report with it, for ever.
TEST_F(UsageTest, AFifoNamedLikeARecordFileIsPassedOver) {
  // The test must stop if the FIFO cannot be made, since the checks below would then pass without
  // proving anything.
  ASSERT_EQ(::mkfifo((state / "brellix-4444.usage.jsonl.3").c_str(), 0600), 0);
  std::vector<std::string> times;
  auto files = usage_files(state, 4444);
  auto read = read_usage_records(files, "2026-12-15T12:00:00", [&](const UsageRecord& r) { times.push_back(r.time); });
  ASSERT_TRUE(read) << read.error().message();
  // The value read back is the number of skipped lines. A FIFO passed over is no torn line, so it
  // adds nothing to it.
  EXPECT_EQ(*read, 0u);
  EXPECT_EQ(times.size(), 3u);
}

// Lines that are no record are counted and said, a record longer than any relay writes among them:
// it is passed over without being held whole.
TEST_F(UsageTest, SkippedLinesAreCountedAndSaid) {
  // The model name alone is as long as the largest record allowed, so the whole line is sure to
  // exceed the limit.
  const std::string huge_model(brellix::relay_defaults::max_usage_record_bytes, 'm');
  // Adds three lines that count as skipped (a torn one, one that is not JSON, the oversized one),
  // a blank line that does not count, and a good record at the end.
  std::ofstream(state / "brellix-4444.usage.jsonl", std::ios::app)
      << "{\"time\":\"2026-12-16T10:00:00.000Z\",\"po\n"
      << "not json at all\n"
      << R"({"time":"2026-12-16T10:30:00.000Z","port":4444,"host":"h","model":")" << huge_model
      << R"(","status":200,"outcome":"completed"})" << "\n"
      << "\n"
      << R"({"time":"2026-12-16T11:00:00.000Z","port":4444,"host":"h","model":"after","status":200,"outcome":"completed"})"
      << "\n";
  // The four records from SetUp and the new one make 5 requests. The new one reported no tokens,
  // so the sums and the cost stay as they were.
  std::string table = report({.profile = "deepseek", .grouping = UsageGrouping::Model});
  EXPECT_TRUE(table.ends_with("TOTAL                     5       1  3,000     800     600        300  $0.0013\n"
                              "Skipped 3 lines of the usage files that were no record (torn or corrupt).\n"))
      << table;
  // Finding the last record's model proves that reading picks up again at the line after the
  // oversized one.
  EXPECT_NE(table.find("after "), std::string::npos) << table;
  json document = json::parse(*usage_report({.profile = "deepseek", .json = true}, config, state, at(now_seconds)));
  // The JSON gives the count as a number of its own, where the table says it in a sentence.
  EXPECT_EQ(document["skipped_lines"], 3);
  EXPECT_EQ(document["total"]["requests"], 5);
}

// A record's counts come from an upstream: a negative one adds nothing and a sum stops at the
// largest value instead of wrapping to a negative number.
TEST_F(UsageTest, SumsNeitherWrapNorShrink) {
  // The first record is already at the largest 64-bit value, so adding 10 from the second would
  // overflow. The outputs of -5 and -10 must give 0 and not -15.
  write(state / "brellix-4555.usage.jsonl",
        R"({"time":"2026-12-16T10:00:00.000Z","port":4555,"model":"m","status":200,"outcome":"completed","tokens_in":9223372036854775807,"cached":0,"tokens_out":-5,"reasoning":0})"
        "\n"
        R"({"time":"2026-12-16T10:01:00.000Z","port":4555,"model":"m","status":200,"outcome":"completed","tokens_in":10,"cached":0,"tokens_out":-10,"reasoning":0})"
        "\n");
  json document = json::parse(*usage_report({.profile = "router", .json = true}, config, state, at(now_seconds)));
  EXPECT_EQ(document["total"]["tokens_in"], INT64_MAX);
  EXPECT_EQ(document["total"]["tokens_out"], 0);
}

// A span counts back from now to the second, so 7d from noon on the 17th is noon on the 10th and
// 0d is now itself. A date means midnight at its start.
TEST_F(UsageTest, SinceTakesDatesAndSpans) {
  struct Case {
    const char* text;
    const char* since;
  } cases[] = {
      {"7d", "2026-12-10T12:00:00"}, {"24h", "2026-12-16T12:00:00"}, {"2026-12-01", "2026-12-01T00:00:00"},
      {"0d", "2026-12-17T12:00:00"},
  };
  for (const Case& c : cases) {
    auto since = parse_since(c.text, at(now_seconds));
    ASSERT_TRUE(since) << c.text;
    EXPECT_EQ(*since, c.since) << c.text;
  }
  // The right shape is not enough: 2026-02-30 is refused because there is no such day, and
  // 2026-1-01 because the month needs two digits. A span needs a number without a sign and one of
  // the known units, so 7w fails as well.
  for (const char* bad : {"", "7", "d", "-1d", "7w", "2026-13-01", "2026-02-30", "2026-1-01", "yesterday"}) {
    auto since = parse_since(bad, at(now_seconds));
    ASSERT_FALSE(since) << bad;
    EXPECT_EQ(since.error().message(), fmt::format("invalid --since \"{}\": expected a date (2026-12-01) or a span "
                                                   "back from now (7d, 24h)", bad));
  }
}

// Prices must come back equal after being written and read, or saving the config would change what
// later reports say a request cost.
TEST_F(UsageTest, ProfilePricesRoundTripThroughTheConfigFile) {
  auto parsed = ConfigFile::from_toml(config.to_toml());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->profiles, config.profiles);
  // Pins the text as well as the values: the three prices stand together in this order, and 1.10
  // is written as 1.1.
  EXPECT_NE(config.to_toml().find("price_input = 0.27\nprice_cached_input = 0.07\nprice_output = 1.1\n"),
            std::string::npos)
      << config.to_toml();
  // A price must be a number and not negative. The provider line is there so that the price is the
  // only reason for refusing the file.
  for (const char* bad : {"price_output = \"1\"", "price_output = -1.0"}) {
    auto refused = ConfigFile::from_toml(fmt::format("[profiles.p]\nprovider = \"deepseek\"\n{}\n", bad));
    EXPECT_FALSE(refused) << bad;
  }
}

TEST_F(UsageTest, NoProfileAndNoDefaultIsAnError) {
  // Neither the arguments nor the config now names a profile. The report must then fail with
  // advice, and not fall back to every port as --all would.
  config.default_profile.reset();
  auto text = usage_report({}, config, state, at(now_seconds));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "no profile named and no default profile; name one (varnel usage deepseek) or use --all");
}

}  // namespace usage_test
}  // namespace varnel
