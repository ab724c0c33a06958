#include "settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "sandbox_policy.h"
#include "defaults.h"
#include "provider.h"
#include "target_ref.h"

namespace varnel {

template <class T>
Result<T> parse_number(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // std::from_chars takes no sign for an unsigned type, so the sign is read here.
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  T value{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return fail("invalid digit found in string");
  }
  if (error == std::errc::result_out_of_range || (negative && value != 0)) {
    return fail("{} is not in 0..={}", text, std::numeric_limits<T>::max());
  }
  return value;
}

template Result<uint16_t> parse_number<uint16_t>(std::string_view);
template Result<uint32_t> parse_number<uint32_t>(std::string_view);

Result<double> parse_price(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0 ||
      value > 1e9) {
    return fail("expected a price per million tokens, a number such as 0.27");
  }
  return value;
}

Result<double> parse_share(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value > 0) || !(value < 1)) {
    return fail("expected a share of the window between 0 and 1, such as 0.85");
  }
  return value;
}

std::string price_text(double price) {
  std::string number = fmt::format("{}", price);
  if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
  return number;
}

namespace {

template <class T>
Result<> check_number(std::string_view text) {
  auto parsed = parse_number<T>(text);
  if (!parsed) return propagate(parsed);
  return {};
}

// Port 0 would have the system choose a port that no launch or relay command could name again.
Result<> check_port(std::string_view text) {
  auto parsed = parse_number<uint16_t>(text);
  if (!parsed) return propagate(parsed);
  if (*parsed == 0) return fail("{} is not in 1..={}", text, std::numeric_limits<uint16_t>::max());
  return {};
}

Result<> check_sandbox(std::string_view text) {
  auto parsed = parse_sandbox_mode(text);
  if (!parsed) return propagate(parsed);
  return {};
}

Result<> check_price(std::string_view text) {
  auto parsed = parse_price(text);
  if (!parsed) return propagate(parsed);
  return {};
}

Result<> check_share(std::string_view text) {
  auto parsed = parse_share(text);
  if (!parsed) return propagate(parsed);
  return {};
}

Result<> check_target(std::string_view text) {
  auto parsed = parse_target_ref(text);
  if (!parsed) return propagate(parsed);
  return {};
}

Result<> check_approval(std::string_view text) {
  auto parsed = parse_approval_policy(text);
  if (!parsed) return propagate(parsed);
  return {};
}

args::ValueCheck check_of(SettingType type) {
  switch (type) {
    case SettingType::Port: return check_port;
    case SettingType::Count: return check_number<uint32_t>;
    case SettingType::Approval: return check_approval;
    case SettingType::Sandbox: return check_sandbox;
    case SettingType::Price: return check_price;
    case SettingType::Share: return check_share;
    case SettingType::Target:
    case SettingType::Targets: return check_target;
    case SettingType::Text:
    case SettingType::Flag: return nullptr;
  }
  return nullptr;
}

// "Provider profile: openai, deepseek, …, or custom", from the provider table.
std::string provider_help() {
  auto names = builtin_provider_names();
  std::string line = "Provider profile: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += i + 1 == names.size() ? ", or " : ", ";
    line += names[i];
  }
  return line;
}

// The texts the rows point at: the numbers of defaults.h spelled out, and the help generated from
// the provider table.
struct Texts {
  std::string port = std::to_string(defaults::port);
  std::string context_window = std::to_string(defaults::context_window);
  std::string provider_help = varnel::provider_help();
};

const Texts& texts() {
  static const Texts generated;
  return generated;
}

constexpr unsigned provider_commands = for_run | for_doctor | for_relay_config;

std::vector<Setting> make_settings() {
  const Texts& text = texts();
  using G = SettingGroup;
  using T = SettingType;
  return {
      {.id = SettingId::provider, .key = "provider", .option = "provider", .value_name = "PROVIDER", .env = "VARNEL_PROVIDER",
       .help = text.provider_help, .default_value = defaults::provider, .group = G::Provider,
       .commands = provider_commands | for_profile_config, .saved = &ProfileConfig::provider},
      {.id = SettingId::model, .key = "model", .option = "model", .short_name = 'm', .value_name = "MODEL", .env = "VARNEL_MODEL",
       .help = "Model passed to Codex with -m", .group = G::Model,
       .commands = for_run | for_doctor | for_profile_launch | for_profile_config, .saved = &ProfileConfig::model},
      {.id = SettingId::upstream, .key = "upstream", .option = "upstream", .value_name = "UPSTREAM", .env = "VARNEL_UPSTREAM",
       .help = "Override the provider's OpenAI-compatible /v1 upstream URL", .group = G::Provider,
       .commands = provider_commands | for_profile_config, .saved = &ProfileConfig::upstream},
      {.id = SettingId::api_key_env, .key = "api_key_env", .option = "api-key-env", .value_name = "API_KEY_ENV", .env = "VARNEL_API_KEY_ENV",
       .help = "Environment variable that contains the upstream provider API key (with --relay-url, your key for that relay)", .group = G::Provider,
       .commands = provider_commands | for_profile_config, .saved = &ProfileConfig::api_key_env},
      {.id = SettingId::api_key, .key = "api_key", .option = "api-key", .value_name = "API_KEY", .env = "VARNEL_API_KEY", .hide_env_value = true,
       .help = "API key value for the relay. Prefer --api-key-env for normal use", .group = G::Provider,
       .commands = provider_commands},
      {.id = SettingId::port, .key = "port", .option = "port", .value_name = "PORT", .type = T::Port, .env = "VARNEL_PORT",
       .help = "Relay port", .default_value = text.port,
       .commands = for_run | for_doctor | for_relay_port | for_profile_launch | for_profile_config,
       .saved = &ProfileConfig::port},
      {.id = SettingId::codex_bin, .key = "codex_bin", .option = "codex-bin", .value_name = "CODEX_BIN", .env = "VARNEL_CODEX_BIN",
       .help = "Codex executable", .default_value = defaults::codex_bin, .group = G::Executables,
       .commands = for_run | for_doctor | for_profile_config, .saved = &ProfileConfig::codex_bin},
      {.id = SettingId::relay_bin, .key = "relay_bin", .option = "relay-bin", .value_name = "RELAY_BIN", .env = "VARNEL_RELAY_BIN",
       .help = "brellix executable", .default_value = defaults::relay_bin, .group = G::Executables,
       .commands = for_run | for_doctor | for_relay_config | for_profile_config, .saved = &ProfileConfig::relay_bin},
      {.id = SettingId::relay_url, .key = "relay_url", .option = "relay-url", .value_name = "RELAY_URL", .env = "VARNEL_RELAY_URL",
       .help = "Remote brellix base URL. If set, no local relay is started",
       .commands = for_run | for_doctor | for_profile_launch | for_profile_config, .saved = &ProfileConfig::relay_url},
      {.id = SettingId::approval, .key = "approval", .option = "approval", .value_name = "APPROVAL", .type = T::Approval, .env = "VARNEL_APPROVAL",
       .help = "Approval policy passed to Codex config", .default_value = to_string(default_approval),
       .commands = for_run | for_profile_launch | for_profile_config, .saved = &ProfileConfig::approval},
      {.id = SettingId::sandbox, .key = "sandbox", .option = "sandbox", .value_name = "SANDBOX", .type = T::Sandbox, .env = "VARNEL_SANDBOX",
       .help = "Sandbox mode passed to Codex", .default_value = to_string(default_sandbox),
       .commands = for_run | for_profile_launch | for_profile_config, .saved = &ProfileConfig::sandbox},
      {.id = SettingId::ask, .key = "ask", .option = "ask", .type = T::Flag, .env = "VARNEL_ASK",
       .help = "Leave Codex approval prompts at their configured default", .commands = for_run | for_profile_launch},
      {.id = SettingId::no_sandbox, .key = "no_sandbox", .option = "no-sandbox", .type = T::Flag, .env = "VARNEL_NO_SANDBOX",
       .help = "Bypass Codex approvals and sandbox", .commands = for_run | for_profile_launch},
      {.id = SettingId::no_start_relay, .key = "no_start_relay", .option = "no-start-relay", .type = T::Flag,
       .help = "Do not start brellix; still inject Codex config for the chosen port",
       .commands = for_run | for_profile_launch},
      {.id = SettingId::print_codex_command, .key = "print_codex_command", .option = "print-codex-command", .type = T::Flag,
       .help = "Print the generated Codex argv and exit", .commands = for_run | for_profile_launch},
      {.id = SettingId::context_window, .key = "context_window", .option = "context-window", .value_name = "CONTEXT_WINDOW", .type = T::Count,
       .env = "VARNEL_CONTEXT_WINDOW", .help = "Conservative context-window metadata injected for the selected model",
       .default_value = text.context_window, .commands = for_run | for_profile_launch | for_profile_config,
       .saved = &ProfileConfig::context_window},
      {.id = SettingId::fallbacks, .key = "fallbacks", .option = "fallback", .value_name = "NAME[:MODEL]", .type = T::Targets,
       .help = "A profile or provider the relay moves a request to when the provider fails it (repeatable, tried in order)",
       .commands = for_run | for_profile_launch | for_profile_config, .saved = &ProfileConfig::fallbacks},
      {.id = SettingId::long_context, .key = "long_context", .option = "long-context", .value_name = "NAME[:MODEL]", .type = T::Target,
       .help = "A profile or provider the relay sends a request to when it fills the model's window past --long-context-at",
       .commands = for_run | for_profile_launch | for_profile_config, .saved = &ProfileConfig::long_context},
      {.id = SettingId::long_context_at, .key = "long_context_at", .option = "long-context-at", .value_name = "SHARE", .type = T::Share,
       .help = "Share of the window (between 0 and 1, such as 0.85) past which a request goes to --long-context",
       .commands = for_run | for_profile_launch | for_profile_config, .saved = &ProfileConfig::long_context_at},
      // For `varnel usage` alone, when the provider's model list publishes no prices.
      {.id = SettingId::price_input, .key = "price_input", .option = "price-input", .value_name = "PRICE", .type = T::Price,
       .help = "Price per million input tokens, for varnel usage", .commands = for_profile_config,
       .saved = &ProfileConfig::price_input},
      {.id = SettingId::price_cached_input, .key = "price_cached_input", .option = "price-cached-input", .value_name = "PRICE", .type = T::Price,
       .help = "Price per million cached input tokens (default: the input price)", .commands = for_profile_config,
       .saved = &ProfileConfig::price_cached_input},
      {.id = SettingId::price_output, .key = "price_output", .option = "price-output", .value_name = "PRICE", .type = T::Price,
       .help = "Price per million output tokens, for varnel usage", .commands = for_profile_config,
       .saved = &ProfileConfig::price_output},
  };
}

args::Option option_of(const Setting& setting, bool plain) {
  args::Option option{.id = setting.key, .long_name = setting.option, .short_name = setting.short_name,
                      .value_name = setting.value_name, .check = check_of(setting.type),
                      .repeatable = setting.type == SettingType::Targets};
  if (!plain) {
    option.help = setting.help;
    option.env = setting.env;
    option.hide_env_value = setting.hide_env_value;
    option.default_value = setting.default_value;
  }
  return option;
}

}  // namespace

std::span<const Setting> launch_settings() {
  static const std::vector<Setting> rows = [] {
    std::vector<Setting> made = make_settings();
    // `setting(id)` indexes the rows by their enumerator.
    for (size_t i = 0; i < made.size(); ++i) {
      if (made.size() != setting_count || SettingValues::index(made[i].id) != i) std::abort();
    }
    return made;
  }();
  return rows;
}

const Setting& setting(SettingId id) { return launch_settings()[SettingValues::index(id)]; }

const Setting* find_setting(std::string_view key) {
  for (const auto& row : launch_settings()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::vector<args::Option> setting_options(SettingCommand command, bool plain) {
  std::vector<const Setting*> taken;
  for (const auto& setting : launch_settings()) {
    if (setting.commands & command) taken.push_back(&setting);
  }
  if (!plain) std::ranges::stable_sort(taken, {}, [](const Setting* s) { return s->group; });
  std::vector<args::Option> options;
  for (const Setting* setting : taken) options.push_back(option_of(*setting, plain));
  return options;
}

bool is_valid_value(const Setting& setting, std::string_view text) {
  auto check = check_of(setting.type);
  return !check || check(text).has_value();
}

std::optional<std::string> saved_text(const Setting& setting, const ProfileConfig& profile) {
  return std::visit(
      [&](auto field) -> std::optional<std::string> {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, std::monostate> ||
                      std::is_same_v<Field, std::vector<std::string> ProfileConfig::*>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<Field, std::string ProfileConfig::*>) {
          return profile.*field;
        } else if constexpr (std::is_same_v<Field, std::optional<std::string> ProfileConfig::*>) {
          return profile.*field;
        } else if constexpr (std::is_same_v<Field, std::optional<double> ProfileConfig::*>) {
          if (!(profile.*field)) return std::nullopt;
          return price_text(*(profile.*field));
        } else {
          if (!(profile.*field)) return std::nullopt;
          return std::to_string(*(profile.*field));
        }
      },
      setting.saved);
}

std::vector<std::string> saved_list(const Setting& setting, const ProfileConfig& profile) {
  if (auto* field = std::get_if<std::vector<std::string> ProfileConfig::*>(&setting.saved)) return profile.**field;
  return {};
}

SettingValues SettingValues::from(const args::Matches& matches, SettingCommand command) {
  SettingValues values;
  for (const auto& row : launch_settings()) {
    if (!(row.commands & command)) continue;
    if (row.type == SettingType::Flag) {
      values.set_flag(row.id, matches.flag(row.key));
    } else if (row.type == SettingType::Targets) {
      if (auto list = matches.list(row.key); !list.empty()) values.set_list(row.id, std::move(list));
    } else if (auto text = matches.value(row.key)) {
      values.set(row.id, std::move(*text), !matches.defaulted.contains(row.key));
    }
  }
  return values;
}

void SettingValues::set(SettingId id, std::string value, bool was_typed) {
  texts[index(id)] = std::move(value);
  typed[index(id)] = was_typed;
}

void SettingValues::set_list(SettingId id, std::vector<std::string> values, bool was_typed) {
  lists[index(id)] = std::move(values);
  typed[index(id)] = was_typed;
}

// Every value came through a grammar's check, so these conversions cannot fail.
std::optional<uint16_t> SettingValues::port(SettingId id) const {
  if (auto value = text(id)) return *parse_number<uint16_t>(*value);
  return std::nullopt;
}

std::optional<uint32_t> SettingValues::count(SettingId id) const {
  if (auto value = text(id)) return *parse_number<uint32_t>(*value);
  return std::nullopt;
}

void save_settings(const SettingValues& given, ProfileConfig& profile) {
  for (const auto& setting : launch_settings()) {
    if (auto* field = std::get_if<std::vector<std::string> ProfileConfig::*>(&setting.saved)) {
      if (!given.list(setting.id).empty()) profile.**field = given.list(setting.id);
      continue;
    }
    auto value = given.text(setting.id);
    if (!value) continue;
    std::string text = std::move(*value);
    if (setting.type == SettingType::Approval) text = std::string(to_string(*parse_approval_policy(text)));
    if (setting.type == SettingType::Sandbox) text = std::string(to_string(*parse_sandbox_mode(text)));
    std::visit(
        [&](auto field) {
          using Field = decltype(field);
          if constexpr (std::is_same_v<Field, std::string ProfileConfig::*> ||
                        std::is_same_v<Field, std::optional<std::string> ProfileConfig::*>) {
            profile.*field = std::move(text);
          } else if constexpr (std::is_same_v<Field, std::optional<uint16_t> ProfileConfig::*>) {
            profile.*field = *parse_number<uint16_t>(text);
          } else if constexpr (std::is_same_v<Field, std::optional<uint32_t> ProfileConfig::*>) {
            profile.*field = *parse_number<uint32_t>(text);
          } else if constexpr (std::is_same_v<Field, std::optional<double> ProfileConfig::*>) {
            profile.*field = setting.type == SettingType::Share ? *parse_share(text) : *parse_price(text);
          }
        },
        setting.saved);
  }
}

SettingValues merge_settings(const SettingValues& given, const ProfileConfig& profile) {
  SettingValues merged;
  merged.flags = given.flags;
  for (const auto& setting : launch_settings()) {
    if (setting.type == SettingType::Flag) continue;
    if (setting.type == SettingType::Targets) {
      if (!given.list(setting.id).empty()) {
        merged.set_list(setting.id, given.list(setting.id), given.is_typed(setting.id));
        continue;
      }
      // A saved list with one entry the check refuses is dropped whole rather than half taken.
      std::vector<std::string> saved = saved_list(setting, profile);
      if (std::ranges::all_of(saved, [&](const std::string& entry) { return is_valid_value(setting, entry); })) {
        merged.set_list(setting.id, std::move(saved), false);
      }
      continue;
    }
    if (auto typed = given.text(setting.id)) {
      merged.set(setting.id, std::move(*typed), given.is_typed(setting.id));
      continue;
    }
    // A saved text that no longer parses falls back to the default rather than blocking the launch.
    std::optional<std::string> value = saved_text(setting, profile);
    if (value && !is_valid_value(setting, *value)) value.reset();
    if (!value && setting.default_value) value = std::string(*setting.default_value);
    if (value) merged.set(setting.id, std::move(*value), false);
  }
  return merged;
}

}  // namespace varnel
