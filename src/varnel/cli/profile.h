#pragma once

#include <span>
#include <string>
#include <string_view>

#include "settings.h"
#include "config.h"
#include "error.h"
#include "launch.h"

namespace varnel {

/// The base URL the guidance texts show for a custom provider.
inline constexpr std::string_view example_upstream = "https://llm.example.com/v1";

/// The words after a profile name: the settings given, and what goes on to Codex.
struct ProfileRunArgs {
  SettingValues given;
  std::vector<std::string> codex_args;
};

/// The words after `<profile> config`.
struct ProfileConfigArgs {
  SettingValues given;
  bool reset = false;
  bool show = false;
};

/// The launch grammar, with the profile name as program name in messages.
Result<ProfileRunArgs> parse_profile_run_args(const std::string& profile, std::span<const std::string> words);
/// The config grammar, named "config" in messages.
Result<ProfileConfigArgs> parse_profile_config_args(std::span<const std::string> words);

/// `varnel <profile> [words]`: the first word is the profile name.
Result<> run_profile_command(std::span<const std::string> words);
/// Launches a saved profile, or a built-in provider's profile created on this first use.
Result<> run_profile(const std::string& name, std::span<const std::string> words);

/// The settings of a profile launch: each from the command line, else the saved profile, else the
/// fixed default. A saved approval or sandbox text that no longer parses counts as unset.
LaunchOptions merge_launch_options(const ProfileConfig& profile, ProfileRunArgs given);

}  // namespace varnel
