#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

/// One saved profile; the key names are those of the file.
struct ProfileConfig {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> upstream;
  std::optional<std::string> api_key_env;
  std::optional<uint16_t> port;
  std::optional<std::string> codex_bin;
  std::optional<std::string> relay_bin;
  std::optional<std::string> relay_url;
  std::optional<std::string> approval;
  std::optional<std::string> sandbox;
  std::optional<uint32_t> context_window;
  std::vector<std::string> codex_args;
  /// What the provider charges per million input, cached input and output tokens, for `usage`.
  std::optional<double> price_input;
  std::optional<double> price_cached_input;
  std::optional<double> price_output;
  /// Where the relay moves a request the provider fails, in order: each "NAME" or "NAME:MODEL".
  std::vector<std::string> fallbacks;
  /// Where the relay sends a request that fills more than `long_context_at` of the model's window.
  std::optional<std::string> long_context;
  std::optional<double> long_context_at;

  bool operator==(const ProfileConfig&) const = default;
};

}  // namespace varnel
