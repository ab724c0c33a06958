/*
 * Checks the usage chart at three levels: the text drawn for ready-made rows, the choice of width
 * and colour, and the output of the built program run over a usage file. The first two call
 * format_usage_chart and chart_look directly with tables of cases, so they need no real terminal.
 * The last writes records into a test user's state directory, sets the environment and compares
 * the whole output. Expected lines are built column by column: ten for the day, a gap of two, the
 * bar, another gap of two, then the value aligned right.
 */
#include "usage_chart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "usage_command.h"

namespace varnel {
namespace usage_chart_test {

// `n` cells of a full block.
std::string blocks(size_t n) {
  // The block takes three bytes in UTF-8, so the string is built by appending; n counts cells on
  // the screen, not bytes.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "█";
  return out;
}

std::string spaces(size_t n) { return std::string(n, ' '); }

// One request that reported its token counts; without a cost the row has no price. Cases that need
// a day without counts, or with an unpriced request, build the UsageRow themselves.
UsageRow day(std::string key, int64_t in, int64_t out, std::optional<double> cost = std::nullopt) {
  return UsageRow{.key = std::move(key), .requests = 1, .with_usage = 1, .tokens_in = in, .tokens_out = out, .cost = cost};
}

// The bar gets what the day, the gaps and the value column leave, with 10 cells as the least: 12
// columns less 10, 4 and 7 leaves nothing, so that chart overruns its width. The largest day fills
// the bar and the others scale to it: 450 of 3,600 over 20 cells is 2.5, two blocks and a half
// block.
TEST(UsageChart, LaysOutADayALine) {
  struct Case {
    const char* name;
    std::vector<UsageRow> rows;
    UsageRow total;
    ChartMeasure measure;
    ChartLook look;
    std::string chart;
  };
  // A day missing between two rows is drawn as 0, but a row whose requests gave no counts, or no
  // price, reads — instead. The colour codes wrap the bar alone, so a day without a bar carries
  // none.
  const std::vector<Case> cases = {
      {"tokens in 40 columns: a bar of 20, the day without records kept, the smaller day in eighths",
       {day("2026-12-15", 3000, 600), day("2026-12-17", 400, 50)},
       day("", 3400, 650),
       ChartMeasure::Tokens,
       {.width = 40},
       "DAY       " + spaces(2 + 20 + 2) + "TOKENS\n"
       "2026-12-15  " + blocks(20) + "  " + " 3,600\n"
       "2026-12-16  " + spaces(20) + "  " + "     0\n"
       "2026-12-17  " + blocks(2) + "▌" + spaces(17) + "  " + "   450\n"
       "TOTAL     " + spaces(2 + 20 + 2) + " 4,050\n"},
      {"cost in colour, too narrow for more than the least bar; an unpriced day has none, nor the total",
       {day("2026-12-15", 10, 10, 0.0013), UsageRow{.key = "2026-12-16", .requests = 2, .with_usage = 1, .unpriced = 1}},
       UsageRow{.requests = 3, .with_usage = 2, .unpriced = 1},
       ChartMeasure::Cost,
       {.width = 12, .color = true},
       "DAY       " + spaces(2 + 10 + 2) + "   COST\n"
       "2026-12-15  \x1b[36m" + blocks(10) + "\x1b[0m  $0.0013\n"
       "2026-12-16  " + spaces(10) + "        —\n"
       "TOTAL     " + spaces(2 + 10 + 2) + "      —\n"},
      {"a day without token counts reads — with no bar, and the least count still shows",
       {day("2026-12-01", 799'999, 1), UsageRow{.key = "2026-12-02", .requests = 4}, day("2026-12-03", 1, 0),
        day("2026-12-04", 50'000, 50'000)},
       day("", 850'000, 50'001),
       ChartMeasure::Tokens,
       {.width = 37},
       "DAY       " + spaces(2 + 16 + 2) + " TOKENS\n"
       "2026-12-01  " + blocks(16) + "  " + "800,000\n"
       "2026-12-02  " + spaces(16) + "  " + "      —\n"
       "2026-12-03  ▏" + spaces(15) + "  " + "      1\n"
       "2026-12-04  " + blocks(2) + spaces(14) + "  " + "100,000\n"
       "TOTAL     " + spaces(2 + 16 + 2) + "900,001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window opens on 1 December in each case, yet the first two charts begin on the 15th:
    // days before the first row are not drawn.
    UsageReport report{.grouping = UsageGrouping::Day, .since = "2026-12-01T00:00:00", .rows = c.rows, .total = c.total};
    EXPECT_EQ(format_usage_chart(report, c.measure, c.look), c.chart);
  }
}

// COLUMNS beats the terminal's own width, and 80 is used when neither gives a positive number.
// Colour needs a terminal, even one that reports width 0, and a NO_COLOR that is not empty turns
// it off.
TEST(UsageChart, TheTerminalDecidesWidthAndColour) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<size_t> terminal_width;
    ChartLook look;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, {.width = 80, .color = false}},
      {{{"COLUMNS", "100"}}, std::nullopt, {.width = 100, .color = false}},
      {{}, 120, {.width = 120, .color = true}},
      {{{"COLUMNS", "60"}}, 120, {.width = 60, .color = true}},
      {{{"COLUMNS", "wide"}}, 0, {.width = 80, .color = true}},
      {{{"COLUMNS", "0"}}, std::nullopt, {.width = 80, .color = false}},
      {{{"NO_COLOR", "1"}}, 120, {.width = 120, .color = false}},
      {{{"NO_COLOR", ""}}, 120, {.width = 120, .color = true}},
  };
  for (const Case& c : cases) {
    // Keeps an unset variable apart from one set to an empty string, which the last case depends
    // on.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // No terminal prints as 999, so a failure message can tell it from a terminal of width 0.
    EXPECT_EQ(chart_look(env, c.terminal_width), c.look)
        << ::testing::PrintToString(c.env) << " " << c.terminal_width.value_or(999);
  }
}

// The built varnel over a usage file, its output a pipe: plain text, as wide as COLUMNS says.
TEST(UsageChart, VarnelDrawsTheUsageFile) {
  testing::UserHome user;
  // Records are grouped by local day, so the zone is fixed to keep them on the expected dates.
  user.set_env("TZ", "UTC");
  user.set_env("COLUMNS", "50");
  std::filesystem::create_directories(user.state);
  // The temporary stream is closed at the end of this statement, so both records are on disk
  // before varnel runs.
  std::ofstream(user.state / "brellix-4444.usage.jsonl")
      << R"({"time":"2026-12-15T10:00:00.000Z","port":4444,"host":"h","model":"m","session":"s","status":200,"outcome":"completed","tokens_in":1000,"cached":0,"tokens_out":200,"reasoning":0})"
         "\n"
         R"({"time":"2026-12-17T10:00:00.000Z","port":4444,"host":"h","model":"m","session":"s","status":200,"outcome":"completed","tokens_in":250,"cached":0,"tokens_out":50,"reasoning":0})"
         "\n";
  // A fixed date keeps the window's start, and the heading that prints it, the same on whatever
  // day the test runs.
  testing::RunResult drawn = user.run({"usage", "--all", "--chart", "--since", "2026-12-01"});
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  // 50 columns less the day's 10, the value's 6 and two gaps of 2: a bar of 30.
  EXPECT_EQ(drawn.out, "Usage since 2026-12-01T00:00:00 UTC, port 4444\n"
                       "DAY       " + spaces(2 + 30 + 2) + "TOKENS\n"
                       "2026-12-15  " + blocks(30) + "   1,200\n"
                       "2026-12-16  " + spaces(30) + "       0\n"
                       "2026-12-17  " + blocks(7) + "▌" + spaces(22) + "     300\n"
                       "TOTAL     " + spaces(2 + 30 + 2) + " 1,500\n");

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Refused> refusals = {
      {{"usage", "--chart", "--json"}, "error: --chart draws bars; --json prints the rows\n"},
      {{"usage", "--chart", "--by", "model"}, "error: --chart draws a bar a day; it takes no --by\n"},
      {{"usage", "--cost"}, "error: --cost says what --chart draws; give --chart too\n"},
  };
  // Each refusal exits with 2. Only the start of the error output is compared, so more text may
  // follow the message.
  for (const Refused& refused : refusals) {
    testing::RunResult ran = user.run(refused.args);
    EXPECT_EQ(ran.status, 2) << refused.error;
    EXPECT_TRUE(ran.err.starts_with(refused.error)) << ran.err;
  }
}

}  // namespace usage_chart_test
}  // namespace varnel
