#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "error.h"
#include "usage.h"
#include "usage_chart.h"

namespace varnel {

/// `varnel usage [OPTIONS] [PROFILE]`.
struct UsageArgs {
  std::optional<std::string> profile;
  bool all = false;
  UsageGrouping grouping = UsageGrouping::Day;
  std::string since = "7d";
  bool json = false;
  /// Bars a day instead of the table, of `measure`.
  bool chart = false;
  ChartMeasure measure = ChartMeasure::Tokens;
};

/// How the chart is laid out for standard output: COLUMNS when it is a positive number, else the
/// terminal's width (`terminal_width`, absent when standard output is no terminal, 0 when it will
/// not say), else 80; coloured on a terminal unless NO_COLOR is set and not empty. `env` gives a
/// variable's value when it is set.
ChartLook chart_look(const std::function<std::optional<std::string>(const char* name)>& env,
                     std::optional<size_t> terminal_width);

/// The prices for records on `ports`: those `listed` by the provider first, else those saved on the
/// profile that uses the record's port (a profile with an input and an output price).
PriceBook price_book(const ConfigFile& config, std::span<const uint16_t> ports, ListedPrices listed = {});

/// What `usage` reads and prints, for a caller that supplies the clock, the state directory, the
/// provider's listed prices and, for a chart, the terminal it is laid out for.
Result<std::string> usage_report(const UsageArgs& args, const ConfigFile& config, const std::filesystem::path& state,
                                 std::chrono::system_clock::time_point now, ListedPrices listed = {},
                                 const ChartLook& look = {});

/// Prints the report from the saved configuration and the state directory; never starts a relay.
Result<> run_usage(const UsageArgs& args);

}  // namespace varnel
