#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "provider.h"

namespace varnel {

/// VARNEL_STATE_DIR, else ~/.local/state/varnel; created with missing parents.
Result<std::filesystem::path> state_dir();
/// Where the state directory is, without creating it; nothing without a home directory.
std::optional<std::filesystem::path> state_dir_path();

/// "brellix-{port}.{extension}" in the state directory.
Result<std::filesystem::path> port_file(uint16_t port, std::string_view extension);
Result<std::filesystem::path> pid_file(uint16_t port);
Result<std::filesystem::path> metadata_file(uint16_t port);
Result<std::filesystem::path> log_file(uint16_t port);
/// The upstreams of a relay that serves several, as `brellix --routes` reads them.
Result<std::filesystem::path> routes_file(uint16_t port);
/// The relay's usage records, one JSON line per model request, beside its log.
Result<std::filesystem::path> usage_file(uint16_t port);

/// The bearer token that the relay of a provider without a key demands, so that only varnel and the
/// Codex it launches can use it; made once, kept 0600 as "relay-token" in the state directory.
Result<std::string> relay_token();

/// The token a local relay for `provider` demands: `relay_token()` for a provider that is reached
/// without a key and has none, else nothing (a relay with a key demands the key).
Result<std::optional<std::string>> caller_token_for(const ProviderProfile& provider);

}  // namespace varnel
