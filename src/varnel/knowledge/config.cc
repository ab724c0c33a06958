#include "config.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "tomlplusplus.h"

#include "files.h"
#include "platform.h"
#include "settings.h"
#include "target_ref.h"
#include "text.h"
#include "toml_value.h"

namespace varnel {

namespace {

std::string position(const toml::source_region& source) {
  return fmt::format("at line {}, column {}", source.begin.line, source.begin.column);
}

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    default: return "datetime";
  }
}

std::unexpected<Error> invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return fail("invalid type for `{}`: {}, expected {} {}", key, type_name(node), expected, position(node.source()));
}

Result<std::string> read_string(const toml::node& node, std::string_view key) {
  if (const auto* value = node.as_string()) return value->get();
  return invalid_type(node, key, "a string");
}

template <class T>
Result<T> read_integer(const toml::node& node, std::string_view key) {
  const auto* value = node.as_integer();
  if (!value) return invalid_type(node, key, "an integer");
  int64_t number = value->get();
  if (number < 0 || static_cast<uint64_t>(number) > std::numeric_limits<T>::max()) {
    return fail("invalid value for `{}`: integer `{}` is out of range 0..={} {}", key, number,
                std::numeric_limits<T>::max(), position(node.source()));
  }
  return static_cast<T>(number);
}

Result<double> read_price(const toml::node& node, std::string_view key) {
  std::optional<double> number;
  if (const auto* integer = node.as_integer()) number = static_cast<double>(integer->get());
  if (const auto* floating = node.as_floating_point()) number = floating->get();
  if (!number) return invalid_type(node, key, "a number");
  if (!(*number >= 0) || *number > 1e9) {
    return fail("invalid value for `{}`: {} is not a price (0 or more) {}", key, *number, position(node.source()));
  }
  return *number;
}

Result<double> read_share(const toml::node& node, std::string_view key) {
  std::optional<double> number;
  if (const auto* floating = node.as_floating_point()) number = floating->get();
  if (!number) return invalid_type(node, key, "a float");
  if (!(*number > 0) || !(*number < 1)) {
    return fail("invalid value for `{}`: {} is not a share between 0 and 1 {}", key, *number, position(node.source()));
  }
  return *number;
}

Result<std::vector<std::string>> read_string_array(const toml::node& node, std::string_view key) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, key, "an array of strings");
  std::vector<std::string> out;
  for (const auto& element : *array) {
    auto text = read_string(element, key);
    if (!text) return propagate(text);
    out.push_back(std::move(*text));
  }
  return out;
}

// A target the grammar would refuse is refused in the file too, where its line can be named.
Result<> check_targets(const std::vector<std::string>& targets, const toml::node& node, std::string_view key) {
  for (const auto& target : targets) {
    if (auto ref = parse_target_ref(target); !ref) {
      return fail("invalid value for `{}`: {}: {} {}", key, debug_quote(target), ref.error().message(),
                  position(node.source()));
    }
  }
  return {};
}

Result<> check_targets(const std::optional<std::string>& target, const toml::node& node, std::string_view key) {
  if (!target) return {};
  return check_targets(std::vector<std::string>{*target}, node, key);
}

// Reads one saved setting into the member of the profile that keeps it.
Result<> read_setting(const toml::node& node, const Setting& setting, ProfileConfig& profile) {
  return std::visit(
      [&](auto field) -> Result<> {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, std::monostate>) {
          return {};
        } else {
          using Value = std::remove_cvref_t<decltype(profile.*field)>;
          auto read = [&] {
            if constexpr (std::is_same_v<Value, std::optional<uint16_t>>) return read_integer<uint16_t>(node, setting.key);
            else if constexpr (std::is_same_v<Value, std::optional<uint32_t>>) return read_integer<uint32_t>(node, setting.key);
            else if constexpr (std::is_same_v<Value, std::optional<double>>) {
              return setting.type == SettingType::Share ? read_share(node, setting.key) : read_price(node, setting.key);
            }
            else if constexpr (std::is_same_v<Value, std::vector<std::string>>) return read_string_array(node, setting.key);
            else return read_string(node, setting.key);
          }();
          if (!read) return propagate(read);
          if constexpr (std::is_same_v<Value, std::vector<std::string>> || std::is_same_v<Value, std::optional<std::string>>) {
            if (setting.type == SettingType::Target || setting.type == SettingType::Targets) {
              if (auto bad = check_targets(*read, node, setting.key); !bad) return bad;
            }
          }
          profile.*field = std::move(*read);
          return {};
        }
      },
      setting.saved);
}

template <class T, class Read>
Result<> read_optional(const toml::table& table, std::string_view key, std::optional<T>& field, Read read) {
  const toml::node* node = table.get(key);
  if (!node) return {};
  auto value = read(*node, key);
  if (!value) return propagate(value);
  field = std::move(*value);
  return {};
}

Result<ProfileConfig> read_profile(const toml::table& table) {
  ProfileConfig profile;
  const toml::node* provider = table.get("provider");
  if (!provider) return fail("missing field `provider` {}", position(table.source()));
  auto name = read_string(*provider, "provider");
  if (!name) return propagate(name);
  profile.provider = std::move(*name);

  for (const auto& setting : launch_settings()) {
    if (setting.id == SettingId::provider) continue;
    const toml::node* node = table.get(setting.key);
    if (!node) continue;
    if (auto read = read_setting(*node, setting, profile); !read) return propagate(read);
  }
  if (const toml::node* args = table.get("codex_args")) {
    auto list = read_string_array(*args, "codex_args");
    if (!list) return propagate(list);
    profile.codex_args = std::move(*list);
  }
  return profile;
}

bool is_bare_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string key(std::string_view name) { return is_bare_key(name) ? std::string(name) : toml_value::string(name); }

void append_profile_keys(std::string& out, const ProfileConfig& profile) {
  for (const auto& setting : launch_settings()) {
    if (std::vector<std::string> list = saved_list(setting, profile); !list.empty()) {
      std::string items;
      for (const auto& item : list) items += (items.empty() ? "" : ", ") + toml_value::string(item);
      out += fmt::format("{} = [{}]\n", setting.key, items);
      continue;
    }
    auto value = saved_text(setting, profile);
    if (!value) continue;
    bool number = std::holds_alternative<std::optional<uint16_t> ProfileConfig::*>(setting.saved) ||
                  std::holds_alternative<std::optional<uint32_t> ProfileConfig::*>(setting.saved) ||
                  std::holds_alternative<std::optional<double> ProfileConfig::*>(setting.saved);
    out += fmt::format("{} = {}\n", setting.key, number ? *value : toml_value::string(*value));
  }
  if (!profile.codex_args.empty()) {
    out += "codex_args = [\n";
    for (const auto& arg : profile.codex_args) out += fmt::format("    {},\n", toml_value::string(arg));
    out += "]\n";
  }
}

}  // namespace

std::string profile_to_toml(const ProfileConfig& profile) {
  std::string out;
  append_profile_keys(out, profile);
  return out;
}

std::string ConfigFile::to_toml() const {
  std::string out;
  if (default_profile) out += fmt::format("default_profile = {}\n", toml_value::string(*default_profile));
  for (const auto& [name, profile] : profiles) {
    if (!out.empty()) out += '\n';
    out += fmt::format("[profiles.{}]\n", key(name));
    append_profile_keys(out, profile);
  }
  return out;
}

Result<ConfigFile> ConfigFile::from_toml(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& error = parsed.error();
    return fail("{} {}", error.description(), position(error.source()));
  }
  const toml::table& root = parsed.table();
  ConfigFile config;
  if (auto read = read_optional(root, "default_profile", config.default_profile, read_string); !read) {
    return propagate(read);
  }
  if (const toml::node* profiles = root.get("profiles")) {
    const auto* table = profiles->as_table();
    if (!table) return invalid_type(*profiles, "profiles", "a table");
    for (const auto& [name, node] : *table) {
      const auto* profile_table = node.as_table();
      if (!profile_table) return invalid_type(node, name.str(), "a table");
      auto profile = read_profile(*profile_table);
      if (!profile) return propagate(profile);
      config.profiles.emplace(std::string(name.str()), std::move(*profile));
    }
  }
  return config;
}

Result<std::filesystem::path> config_path() {
  if (auto configured = get_env("VARNEL_CONFIG")) return std::filesystem::path(*configured);
  if (auto dir = platform::user_config_dir()) return *dir / "varnel" / "config.toml";
  if (auto home = home_dir()) return *home / ".config" / "varnel" / "config.toml";
  return fail("cannot resolve home directory");
}

Result<ConfigFile> ConfigFile::load() {
  auto path = config_path();
  if (!path) return propagate(path);
  struct stat info;
  if (::stat(path->c_str(), &info) != 0) return ConfigFile{};
  auto text = read_file(*path);
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", display(path->string()))));
  auto config = from_toml(*text);
  if (!config) return std::unexpected(std::move(config.error()).context(fmt::format("parsing {}", display(path->string()))));
  return config;
}

Result<std::filesystem::path> ConfigFile::save() const {
  auto path = config_path();
  if (!path) return propagate(path);
  if (auto dir = path->parent_path(); !dir.empty()) {
    if (auto created = create_dirs(dir); !created) {
      return std::unexpected(std::move(created.error()).context(fmt::format("creating config dir {}", display(dir.string()))));
    }
  }
  if (auto written = replace_file(*path, to_toml()); !written) {
    return std::unexpected(std::move(written.error()).context(fmt::format("writing {}", display(path->string()))));
  }
  return *path;
}

}  // namespace varnel
