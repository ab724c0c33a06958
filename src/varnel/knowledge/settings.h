#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "argparse.h"
#include "profile_config.h"
#include "error.h"

namespace varnel {

/// The commands that may take a setting, as bits of `Setting::commands`.
enum SettingCommand : unsigned {
  for_run = 1u << 0,
  for_doctor = 1u << 1,
  for_relay_config = 1u << 2,
  for_relay_port = 1u << 3,      ///< `relay status` and `relay stop`
  for_profile_launch = 1u << 4,  ///< `varnel <profile> [OPTIONS]`
  for_profile_config = 1u << 5,  ///< `varnel <profile> config [OPTIONS]`
};

/// The values a setting takes: this picks the check of a typed value and the form a profile keeps.
enum class SettingType { Text, Port, Count, Approval, Sandbox, Flag, Price, Target, Targets, Share };

/// Where help lists a setting: the provider's settings first, then the model, the executables and
/// the rest of the launch.
enum class SettingGroup { Provider, Model, Executables, Launch };

/// Every launch setting, in the order a profile file lists its keys. Code names a setting by its
/// enumerator, so a misspelt setting does not compile; `launch_settings()` has one row per
/// enumerator, in this order.
enum class SettingId : unsigned {
  provider,
  model,
  upstream,
  api_key_env,
  api_key,
  port,
  codex_bin,
  relay_bin,
  relay_url,
  approval,
  sandbox,
  ask,
  no_sandbox,
  no_start_relay,
  print_codex_command,
  context_window,
  fallbacks,
  long_context,
  long_context_at,
  price_input,
  price_cached_input,
  price_output,
};

inline constexpr size_t setting_count = static_cast<size_t>(SettingId::price_output) + 1;

/// The member of a saved profile that keeps a setting; none for a setting that is never saved.
using ProfileField = std::variant<std::monostate, std::string ProfileConfig::*, std::optional<std::string> ProfileConfig::*,
                                  std::optional<uint16_t> ProfileConfig::*, std::optional<uint32_t> ProfileConfig::*,
                                  std::optional<double> ProfileConfig::*, std::vector<std::string> ProfileConfig::*>;

/// One launch setting, described once. The grammars of the commands that take it, their help lines,
/// run's variable and default, the profile file's key (the id) and the completions' option lists
/// follow from this row; adding a setting is a row here plus its use.
struct Setting {
  SettingId id;
  std::string_view key;         ///< the profile file's key, and the parsed value's id
  std::string_view option;      ///< the long option, without "--"
  char short_name = 0;
  std::string_view value_name;  ///< empty for a flag
  SettingType type = SettingType::Text;
  std::string_view env;  ///< run's variable, if any
  bool hide_env_value = false;
  std::string_view help;
  std::optional<std::string_view> default_value;
  SettingGroup group = SettingGroup::Launch;
  unsigned commands = 0;  ///< SettingCommand bits
  ProfileField saved;
};

/// Every launch setting, in the order of `SettingId`.
std::span<const Setting> launch_settings();

/// The row of one setting.
const Setting& setting(SettingId id);

/// The options of the settings `command` takes. Help-bearing grammars list them by group, with
/// variables and defaults; the profile grammars (`plain`) list them in the file's order, with
/// neither, nor help lines.
std::vector<args::Option> setting_options(SettingCommand command, bool plain = false);

/// Decimal integers as the grammar takes them: an optional sign, then digits; "-0" is a fine zero.
template <class T>
Result<T> parse_number(std::string_view text);

/// A price per million tokens as typed: a number, 0 or more.
Result<double> parse_price(std::string_view text);

/// A share of a model's window as typed: a fraction strictly between 0 and 1, such as 0.85.
Result<double> parse_share(std::string_view text);

/// The shortest text that reads back as the same price; a whole number keeps a ".0", so that a
/// profile file's key stays a float.
std::string price_text(double price);

/// Setting values as a command line (and, for run, its variables and defaults) gave them; each was
/// checked by the grammar already. `typed` marks the values the user gave on this command line or,
/// for run, in its variables: not a profile's, not a default.
struct SettingValues {
  std::array<std::optional<std::string>, setting_count> texts;
  /// The values of a setting given any number of times (`SettingType::Targets`), in order.
  std::array<std::vector<std::string>, setting_count> lists;
  std::bitset<setting_count> flags;
  std::bitset<setting_count> typed;

  static SettingValues from(const args::Matches& matches, SettingCommand command);

  std::optional<std::string> text(SettingId id) const { return texts[index(id)]; }
  const std::vector<std::string>& list(SettingId id) const { return lists[index(id)]; }
  bool flag(SettingId id) const { return flags[index(id)]; }
  bool is_typed(SettingId id) const { return typed[index(id)]; }
  std::optional<uint16_t> port(SettingId id) const;
  std::optional<uint32_t> count(SettingId id) const;
  void set(SettingId id, std::string value, bool was_typed = true);
  void set_list(SettingId id, std::vector<std::string> values, bool was_typed = true);
  void set_flag(SettingId id, bool value = true) { flags[index(id)] = value; }

  bool operator==(const SettingValues&) const = default;

  static constexpr size_t index(SettingId id) { return static_cast<size_t>(id); }
};

/// The setting a profile key names; none for an unknown key.
const Setting* find_setting(std::string_view key);

/// The value a profile keeps for the setting, as text; none when it keeps none, and none for a list.
std::optional<std::string> saved_text(const Setting& setting, const ProfileConfig& profile);

/// The values a profile keeps for a list setting; empty for any other.
std::vector<std::string> saved_list(const Setting& setting, const ProfileConfig& profile);

/// Whether the setting's check takes `text`.
bool is_valid_value(const Setting& setting, std::string_view text);

/// The values of a profile launch: each from its command line, else the saved profile, else the
/// setting's default. A saved text that the setting's check refuses counts as unset.
SettingValues merge_settings(const SettingValues& given, const ProfileConfig& profile);

/// Copies each given value into the profile, in the form the profile keeps it (approval and
/// sandbox by their canonical names).
void save_settings(const SettingValues& given, ProfileConfig& profile);

}  // namespace varnel
