#include "usage_chart.h"


#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "text.h"

namespace varnel {

namespace {

// A bar narrower than this says too little to be worth drawing; the line then outgrows the width.
constexpr size_t min_bar_columns = 10;

// Eighths of a cell, so that two days a little apart do not get the same bar.
constexpr std::string_view eighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
constexpr std::string_view full_cell = "█";

constexpr std::string_view bar_color = "\x1b[36m";
constexpr std::string_view reset = "\x1b[0m";

struct ChartLine {
  std::string label;
  std::optional<double> value;
  std::string text;
};

std::optional<std::chrono::sys_days> parse_day(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  int year = 0;
  unsigned month = 0, day = 0;
  auto number = [&](size_t at, size_t length, auto& out) {
    auto [end, error] = std::from_chars(key.data() + at, key.data() + at + length, out);
    return error == std::errc() && end == key.data() + at + length;
  };
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

std::string day_key(std::chrono::sys_days day) {
  std::chrono::year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// The report's rows with a row of nothing for each day between them that had no records: a gap in
// the chart is a day nothing was spent, and must not be passed over as if it were not there.
std::vector<UsageRow> every_day(const std::vector<UsageRow>& rows) {
  std::vector<UsageRow> out;
  std::optional<std::chrono::sys_days> previous;
  for (const UsageRow& row : rows) {
    std::optional<std::chrono::sys_days> day = parse_day(row.key);
    if (previous && day) {
      for (std::chrono::sys_days gap = *previous + std::chrono::days(1); gap < *day; gap += std::chrono::days(1)) {
        out.push_back(UsageRow{.key = day_key(gap), .cost = 0.0});
      }
    }
    if (day) previous = day;
    out.push_back(row);
  }
  return out;
}

ChartLine line_for(const UsageRow& row, std::string label, ChartMeasure measure) {
  ChartLine line{.label = std::move(label)};
  if (measure == ChartMeasure::Cost) {
    line.value = row.cost;
    line.text = cost_text(row.cost);
    return line;
  }
  // A day of requests of which none reported tokens did not spend nothing: it is not known.
  if (row.with_usage == 0 && row.requests > 0) {
    line.text = cost_text(std::nullopt);
    return line;
  }
  int64_t tokens = 0;
  if (__builtin_add_overflow(row.tokens_in, row.tokens_out, &tokens)) tokens = INT64_MAX;
  line.value = static_cast<double>(tokens);
  line.text = grouped_digits(tokens);
  return line;
}

std::string bar(double value, double largest, size_t cells) {
  if (largest <= 0 || value <= 0) return {};
  auto units = static_cast<size_t>(std::llround(value / largest * static_cast<double>(cells * 8)));
  units = std::clamp<size_t>(units, 1, cells * 8);
  std::string out;
  for (size_t i = 0; i < units / 8; ++i) out += full_cell;
  out += eighths[units % 8];
  return out;
}

}  // namespace

std::string format_usage_chart(const UsageReport& report, ChartMeasure measure, const ChartLook& look) {
  std::vector<ChartLine> days;
  for (const UsageRow& row : every_day(report.rows)) days.push_back(line_for(row, row.key, measure));
  const ChartLine header{.label = "DAY", .text = measure == ChartMeasure::Cost ? "COST" : "TOKENS"};
  const ChartLine total = line_for(report.total, "TOTAL", measure);

  size_t label_width = 0, text_width = 0;
  double largest = 0;
  for (const ChartLine* line : {&header, &total}) {
    label_width = std::max(label_width, terminal_columns(line->label));
    text_width = std::max(text_width, terminal_columns(line->text));
  }
  for (const ChartLine& line : days) {
    label_width = std::max(label_width, terminal_columns(line.label));
    text_width = std::max(text_width, terminal_columns(line.text));
    largest = std::max(largest, line.value.value_or(0));
  }
  const size_t fixed = label_width + 2 + 2 + text_width;
  const size_t cells = std::max(look.width > fixed ? look.width - fixed : 0, min_bar_columns);

  auto layout = [&](const ChartLine& line, std::string_view drawn) {
    std::string out = line.label + std::string(label_width - terminal_columns(line.label), ' ') + "  ";
    if (!drawn.empty() && look.color) {
      out += fmt::format("{}{}{}", bar_color, drawn, reset);
    } else {
      out += drawn;
    }
    out += std::string(cells - terminal_columns(drawn), ' ') + "  ";
    out += std::string(text_width - terminal_columns(line.text), ' ') + line.text + "\n";
    return out;
  };
  std::string out = layout(header, "");
  for (const ChartLine& line : days) out += layout(line, bar(line.value.value_or(0), largest, cells));
  out += layout(total, "");
  return out;
}

}  // namespace varnel
