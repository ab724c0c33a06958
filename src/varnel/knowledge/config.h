#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "profile_config.h"

namespace varnel {

/// The configuration file: named profiles and the default one.
struct ConfigFile {
  std::optional<std::string> default_profile;
  std::map<std::string, ProfileConfig> profiles;

  /// The saved configuration; an empty one when there is no file.
  static Result<ConfigFile> load();
  /// Writes the whole file, replacing it at once; gives the path written.
  Result<std::filesystem::path> save() const;

  /// The file's text.
  std::string to_toml() const;
  /// Parses a file's text; the error names line and column.
  static Result<ConfigFile> from_toml(std::string_view text);
};

/// One profile alone in the file's pretty form, its keys at top level.
std::string profile_to_toml(const ProfileConfig& profile);

/// VARNEL_CONFIG, else config.toml in the user's configuration directory.
Result<std::filesystem::path> config_path();

}  // namespace varnel
