#include "profile.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "defaults.h"
#include "relay.h"
#include "text.h"

namespace varnel {

namespace {

// The profile grammars have no environment fallbacks, no defaults and no help texts.
args::Command profile_run_command(std::string_view profile) {
  args::Command command{.name = profile, .use_env = false};
  command.options = setting_options(for_profile_launch, true);
  command.trailing = args::Trailing{"CODEX_ARGS", ""};
  return command;
}

args::Command profile_config_command() {
  args::Command command{.name = "config", .use_env = false};
  command.options = setting_options(for_profile_config, true);
  command.options.push_back({.id = "reset", .long_name = "reset"});
  command.options.push_back({.id = "show", .long_name = "show"});
  return command;
}

// Help and usage errors of a profile grammar are the command's error, not the parser's exit.
Result<args::Matches> parse_profile_words(const args::Command& command, std::span<const std::string> words) {
  auto parsed = args::parse(command, command.name, words);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) {
    std::string text = std::move(exit->text);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return fail(std::move(text));
  }
  return std::move(std::get<args::Matches>(parsed));
}

std::unexpected<Error> profile_not_found(const std::string& name) {
  return fail("profile {} not found", debug_quote(name));
}

Result<ProfileConfig> required_profile(const std::string& name) {
  auto config = ConfigFile::load();
  if (!config) return propagate(config);
  auto it = config->profiles.find(name);
  if (it == config->profiles.end()) return profile_not_found(name);
  return it->second;
}

Result<> show_profile(const std::string& name) {
  auto profile = required_profile(name);
  if (!profile) return propagate(profile);
  fmt::print("{}\n", profile_to_toml(*profile));
  return {};
}

// The port of the profile's relay; none for a remote relay, which is said so.
Result<std::optional<uint16_t>> managed_port(const std::string& name) {
  auto profile = required_profile(name);
  if (!profile) return propagate(profile);
  if (profile->relay_url) {
    fmt::print("remote relay {} (not managed)\n", *profile->relay_url);
    return std::optional<uint16_t>();
  }
  return std::optional<uint16_t>(profile->port.value_or(defaults::port));
}

Result<> profile_stop(const std::string& name) {
  auto port = managed_port(name);
  if (!port) return propagate(port);
  if (!*port) return {};
  auto stopped = stop_relay(**port);
  if (!stopped) return propagate(stopped);
  fmt::print("{}\n", *stopped);
  return {};
}

Result<> profile_status(const std::string& name) {
  auto port = managed_port(name);
  if (!port) return propagate(port);
  if (*port) fmt::print("{}\n", relay_status(**port));
  return {};
}

Result<> profile_config(const std::string& name, std::span<const std::string> words) {
  auto parsed = parse_profile_config_args(words);
  if (!parsed) return propagate(parsed);
  const ProfileConfigArgs& options = *parsed;
  if (options.show) return show_profile(name);

  auto config = ConfigFile::load();
  if (!config) return propagate(config);
  if (options.reset) {
    config->profiles.erase(name);
    if (config->default_profile == name) config->default_profile.reset();
    auto path = config->save();
    if (!path) return propagate(path);
    fmt::print("removed profile {} from {}\n", name, display(path->string()));
    return {};
  }

  ProfileConfig profile;
  if (auto it = config->profiles.find(name); it != config->profiles.end()) {
    profile = it->second;
  } else {
    profile.provider = is_builtin_provider(name) ? name : std::string(custom_provider);
  }
  save_settings(options.given, profile);
  if (!profile.model) {
    if (auto model = default_model(profile.provider)) profile.model = std::string(*model);
  }
  config->profiles.insert_or_assign(name, std::move(profile));
  if (!config->default_profile) config->default_profile = name;
  auto path = config->save();
  if (!path) return propagate(path);
  fmt::print("saved profile {} to {}\n", name, display(path->string()));
  // Shows what was saved: reading the file again could meet another process's save without it.
  fmt::print("{}\n", profile_to_toml(config->profiles.at(name)));
  return {};
}

// Asks for a model on the terminal; absent when the answer is empty or cannot be read.
std::optional<std::string> prompt_model() {
  fmt::print("Model: ");
  if (std::fflush(stdout) != 0) return std::nullopt;
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  std::string answer(trim_unicode(line));
  if (answer.empty()) return std::nullopt;
  return answer;
}

// Why a saved profile cannot launch, as guidance for the user; none when it can.
std::optional<std::string> profile_guidance(const std::string& name, const ProfileConfig& profile) {
  const std::string quoted = debug_quote(name);
  constexpr std::string_view more = "\n\nRun `varnel --help` for more examples.";
  if (trim_unicode(profile.provider).empty()) {
    return fmt::format(
        "profile {} is missing a provider.\nConfigure it with:\n  varnel {} config --provider deepseek --model "
        "deepseek-v4-pro{}",
        quoted, name, more);
  }
  const ProviderEntry* row = find_provider(profile.provider);
  if (!profile.model && !default_model(profile.provider) && !provider_server(profile.provider)) {
    return fmt::format("profile {} is missing a model.\nConfigure it with:\n  varnel {} config --model vendor/model{}",
                       quoted, name, more);
  }
  const bool needs_upstream = row && row->needs_upstream && !profile.relay_url;
  if (needs_upstream && !profile.upstream) {
    return fmt::format(
        "custom profile {} is missing an upstream URL.\nConfigure it with:\n  varnel {} config --provider custom "
        "--upstream {} --api-key-env EXAMPLE_API_KEY --model vendor/model{}",
        quoted, name, example_upstream, more);
  }
  if (needs_upstream && !profile.api_key_env) {
    return fmt::format(
        "custom profile {} is missing an API key environment variable.\nConfigure it with:\n  varnel {} config "
        "--api-key-env EXAMPLE_API_KEY --model vendor/model{}",
        quoted, name, more);
  }
  return std::nullopt;
}

}  // namespace

Result<ProfileRunArgs> parse_profile_run_args(const std::string& profile, std::span<const std::string> words) {
  auto matches = parse_profile_words(profile_run_command(profile), words);
  if (!matches) return propagate(matches);
  // The profile's own settings (its provider, upstream, key variable...) would otherwise reach Codex
  // as arguments it does not know.
  for (const std::string& word : matches->trailing) {
    for (const Setting& setting : launch_settings()) {
      if (!(setting.commands & for_profile_config) || (setting.commands & for_profile_launch)) continue;
      const std::string option = fmt::format("--{}", setting.option);
      if (word != option && !word.starts_with(option + "=")) continue;
      return fail("{} is a setting the profile keeps, not one a launch takes; save it with `varnel {} config {} {}`",
                  option, profile, option, setting.value_name);
    }
  }
  return ProfileRunArgs{SettingValues::from(*matches, for_profile_launch), std::move(matches->trailing)};
}

Result<ProfileConfigArgs> parse_profile_config_args(std::span<const std::string> words) {
  auto matches = parse_profile_words(profile_config_command(), words);
  if (!matches) return propagate(matches);
  return ProfileConfigArgs{
      .given = SettingValues::from(*matches, for_profile_config),
      .reset = matches->flag("reset"),
      .show = matches->flag("show"),
  };
}

Result<> run_profile_command(std::span<const std::string> words) {
  if (words.empty()) return fail("missing profile name");
  if (words[0] == "help") return fail("use `varnel --help` for help");
  const std::string& name = words[0];
  auto rest = words.subspan(1);
  if (rest.empty()) return run_profile(name, rest);
  const std::string& second = rest[0];
  if (second == "show") return show_profile(name);
  if (second == "stop") return profile_stop(name);
  if (second == "status") return profile_status(name);
  if (second == "config") return profile_config(name, rest.subspan(1));
  if (second == "restart") {
    if (auto stopped = profile_stop(name); !stopped) return stopped;
    return run_profile(name, rest.subspan(1));
  }
  return run_profile(name, rest);
}


Result<> run_profile(const std::string& name, std::span<const std::string> words) {
  auto parsed = parse_profile_run_args(name, words);
  if (!parsed) return propagate(parsed);
  const SettingValues& given = parsed->given;

  auto config = ConfigFile::load();
  if (!config) return propagate(config);
  ProfileConfig profile;
  bool created = false;
  if (auto it = config->profiles.find(name); it != config->profiles.end()) {
    profile = it->second;
  } else if (!is_builtin_provider(name)) {
    return fail("profile {} not found; configure it with `varnel {} config ...`", debug_quote(name), name);
  } else {
    std::optional<std::string> model = given.text(SettingId::model);
    if (!model) {
      if (auto fallback = default_model(name)) model = std::string(*fallback);
    }
    // A local server's launch takes the server's first model, whatever it holds that day.
    if (!model && !provider_server(name) && ::isatty(STDIN_FILENO)) {
      model = prompt_model();
      if (!model) return fail("model is required for first-time profile setup");
    }
    // What a first launch saves: its settings with their defaults filled in, the executables aside.
    LaunchOptions first = launch_options(merge_settings(given, ProfileConfig{}), {});
    profile = ProfileConfig{
        .provider = name,
        .model = std::move(model),
        .port = first.port,
        .relay_url = first.relay_url,
        .approval = std::string(to_string(first.approval)),
        .sandbox = std::string(to_string(first.no_sandbox ? SandboxMode::DangerFullAccess : first.sandbox)),
        .context_window = first.context_window,
    };
    config->profiles.emplace(name, profile);
    if (!config->default_profile) config->default_profile = name;
    if (auto saved = config->save(); !saved) return propagate(saved);
    created = true;
  }

  if (auto guidance = profile_guidance(name, profile)) {
    fmt::print("{}\n", *guidance);
    return {};
  }

  LaunchOptions options = merge_launch_options(profile, std::move(*parsed));
  auto provider = ProviderProfile::resolve(ProviderArgs{.provider = profile.provider,
                                                        .upstream = profile.upstream,
                                                        .api_key_env = profile.api_key_env,
                                                        .remote_relay = options.relay_url.has_value()});
  if (!provider) return propagate(provider);

  if (created) note("profile  saved {}\n", name);
  return launch(std::move(*provider), std::move(options), name);
}


LaunchOptions merge_launch_options(const ProfileConfig& profile, ProfileRunArgs given) {
  LaunchOptions options = launch_options(merge_settings(given.given, profile),
                                         given.codex_args.empty() ? profile.codex_args : std::move(given.codex_args));
  options.use_default_model = true;
  return options;
}

}  // namespace varnel
