#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "error.h"
#include "usage.h"

namespace varnel {

/// `varnel usage [OPTIONS] [PROFILE]`.
struct UsageArgs {
  std::optional<std::string> profile;
  bool all = false;
  UsageGrouping grouping = UsageGrouping::Day;
  std::string since = "7d";
  bool json = false;
};

/// The prices for records on `ports`: those `listed` by the provider first, else those saved on the
/// profile that uses the record's port (a profile with an input and an output price).
PriceBook price_book(const ConfigFile& config, std::span<const uint16_t> ports, ListedPrices listed = {});

/// What `usage` reads and prints, for a caller that supplies the clock, the state directory and the
/// provider's listed prices.
Result<std::string> usage_report(const UsageArgs& args, const ConfigFile& config, const std::filesystem::path& state,
                                 std::chrono::system_clock::time_point now, ListedPrices listed = {});

/// Prints the report from the saved configuration and the state directory; never starts a relay.
Result<> run_usage(const UsageArgs& args);

}  // namespace varnel
