#include "usage_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "defaults.h"
#include "doctor.h"
#include "fetch.h"
#include "model_list.h"
#include "provider.h"
#include "relay.h"
#include "team_usage.h"
#include "text.h"

namespace varnel {

namespace {

uint16_t profile_port(const ProfileConfig& profile) { return profile.port.value_or(defaults::port); }

std::optional<TokenPrices> profile_prices(const ProfileConfig& profile) {
  if (!profile.price_input || !profile.price_output) return std::nullopt;
  return TokenPrices{*profile.price_input, profile.price_cached_input, *profile.price_output};
}

// A team relay keeps the records of everyone's requests: it is asked, with the person's key, for
// theirs, and what it answers prints as a local relay's records would, with their budgets under it.
Result<std::string> remote_usage_report(const UsageArgs& args, const LaunchPlan& target,
                                        std::chrono::system_clock::time_point now) {
  if (args.chart) return fail("--chart reads a local relay's records; a team relay gives the table or --json");
  auto since = parse_since(args.since, now);
  if (!since) return propagate(since);
  auto query = team_usage_query(args.grouping, *since);
  if (!query) return propagate(query);
  const std::string& base = *target.relay_url;
  if (auto key = target.provider.check_key(target.profile); !key) return std::unexpected(std::move(key.error()));
  const std::string& key = *target.provider.key;
  if (std::ranges::any_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("the API key in {} holds a control character", target.provider.api_key_env);
  }
  auto reply = fetch("GET", fmt::format("{}/usage?{}", base, *query), fmt::format("Authorization: Bearer {}\r\n", key),
                     "", std::chrono::seconds(15));
  if (!reply) return std::unexpected(std::move(reply.error()).context(fmt::format("asking the relay at {} for usage", base)));
  if (reply->status == 401) {
    return fail_kind(ErrorKind::KeyRefused, "the relay at {} refused the key in {} (401)", base,
                     target.provider.api_key ? "--api-key" : target.provider.api_key_env);
  }
  if (reply->status != 200) return fail("the relay at {} answered {} to /v1/usage", base, reply->status);
  auto usage = parse_team_usage(reply->body, args.grouping);
  if (!usage) return std::unexpected(std::move(usage.error()).context(fmt::format("reading the usage of the relay at {}", base)));
  if (args.json) {
    // The rows as for a local relay, and the budgets beside them.
    nlohmann::json document = nlohmann::json::parse(format_usage_json(usage->report));
    nlohmann::json budgets = nlohmann::json::array();
    for (const UsageBudget& budget : usage->budgets) {
      budgets.push_back({{"period", budget.period}, {"tokens", budget.tokens},
                         {"left", budget.left ? nlohmann::json(*budget.left) : nlohmann::json(nullptr)}});
    }
    document["budgets"] = std::move(budgets);
    document["scope"] = usage->scope;
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::string heading = fmt::format("Usage since {} UTC, the relay at {}{}\n", usage->report.since, base,
                                    usage->scope == "replica" ? " (one replica's records)" : "");
  std::string table = usage->report.rows.empty() ? std::string("No requests recorded.\n") : format_usage_table(usage->report);
  return heading + table + format_budget_lines(usage->budgets);
}

}  // namespace

PriceBook price_book(const ConfigFile& config, std::span<const uint16_t> ports, ListedPrices listed) {
  PriceBook book;
  book.listed = std::move(listed);
  // Profiles in name order: when two share a port, the first with prices speaks for it.
  for (const auto& [name, profile] : config.profiles) {
    uint16_t port = profile_port(profile);
    if (std::ranges::find(ports, port) == ports.end()) continue;
    if (auto prices = profile_prices(profile)) book.by_port.emplace(port, *prices);
  }
  return book;
}

ChartLook chart_look(const std::function<std::optional<std::string>(const char* name)>& env,
                     std::optional<size_t> terminal_width) {
  ChartLook look;
  std::optional<std::string> columns = env("COLUMNS");
  size_t given = 0;
  if (columns && std::from_chars(columns->data(), columns->data() + columns->size(), given).ptr ==
                     columns->data() + columns->size() && given > 0) {
    look.width = given;
  } else if (terminal_width && *terminal_width > 0) {
    look.width = *terminal_width;
  }
  std::optional<std::string> no_color = env("NO_COLOR");
  look.color = terminal_width.has_value() && (!no_color || no_color->empty());
  return look;
}

Result<std::string> usage_report(const UsageArgs& args, const ConfigFile& config, const std::filesystem::path& state,
                                 std::chrono::system_clock::time_point now, ListedPrices listed,
                                 const ChartLook& look) {
  auto since = parse_since(args.since, now);
  if (!since) return propagate(since);

  std::vector<uint16_t> ports;
  PriceBook prices;
  if (args.all) {
    ports = usage_ports(state);
    prices = price_book(config, ports, std::move(listed));
  } else {
    std::optional<std::string> name = args.profile ? args.profile : config.default_profile;
    if (!name) return fail("no profile named and no default profile; name one (varnel usage deepseek) or use --all");
    auto it = config.profiles.find(*name);
    // A built-in provider's profile that was never saved runs on the default port.
    uint16_t port = it != config.profiles.end() ? profile_port(it->second) : defaults::port;
    if (it == config.profiles.end() && !is_builtin_provider(*name)) {
      return fail("no profile named {}; see varnel profiles", debug_quote(*name));
    }
    ports = {port};
    prices.listed = std::move(listed);
    if (it != config.profiles.end()) {
      if (auto saved = profile_prices(it->second)) prices.by_port.emplace(port, *saved);
    }
  }

  UsageTally tally(args.grouping, std::move(prices));
  uint64_t skipped = 0;
  for (uint16_t port : ports) {
    auto files = usage_files(state, port);
    auto read = read_usage_records(files, *since, [&](const UsageRecord& record) { tally.add(record); });
    if (!read) return propagate(read);
    skipped += *read;
  }
  UsageReport report = tally.report(*since);
  report.skipped_lines = skipped;
  if (args.json) return format_usage_json(report);
  // Records a relay lost to a full disk or a kill do not vanish without a word.
  std::string skipped_note =
      skipped == 0 ? std::string()
                   : fmt::format("Skipped {} line{} of the usage files that {} no record (torn or corrupt).\n", skipped,
                                 skipped == 1 ? "" : "s", skipped == 1 ? "was" : "were");
  std::string where = ports.empty() ? std::string("no relay port has records")
                                    : fmt::format("port{} {}", ports.size() > 1 ? "s" : "", fmt::join(ports, ", "));
  std::string heading = fmt::format("Usage since {} UTC, {}\n", *since, where);
  if (report.rows.empty()) return heading + "No requests recorded.\n" + skipped_note;
  if (args.chart) return heading + format_usage_chart(report, args.measure, look) + skipped_note;
  return heading + format_usage_table(report) + skipped_note;
}

Result<> run_usage(const UsageArgs& args) {
  auto config = ConfigFile::load();
  if (!config) return propagate(config);
  auto state = state_dir();
  if (!state) return propagate(state);
  // Output to a file or a pipe gets no escape codes, whatever its width.
  std::optional<size_t> terminal_width;
  if (::isatty(STDOUT_FILENO)) {
    winsize size{};
    terminal_width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  std::optional<std::string> name = args.profile ? args.profile : config->default_profile;
  if (auto it = name && !args.all ? config->profiles.find(*name) : config->profiles.end();
      it != config->profiles.end() && it->second.relay_url) {
    auto target = resolve_target(DoctorArgs{.profile = *name});
    if (!target) return propagate(target);
    auto text = remote_usage_report(args, *target, std::chrono::system_clock::now());
    if (!text) return propagate(text);
    fmt::print("{}", *text);
    return {};
  }
  // The providers' listed prices come from their cached model lists (`varnel models` and each
  // launch keep them); asking the provider here would make a read-only command a networked one.
  auto text = usage_report(args, *config, *state, std::chrono::system_clock::now(), cached_listed_prices(*state),
                           chart_look(env, terminal_width));
  if (!text) return propagate(text);
  fmt::print("{}", *text);
  return {};
}

}  // namespace varnel
