#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "error.h"

// What one operating system alone provides; each system has its own source file.
namespace varnel::platform {

/// The path of the running executable.
Result<std::filesystem::path> executable_path();

/// The per-user configuration directory: ~/Library/Application Support on macOS,
/// $XDG_CONFIG_HOME (when absolute) or ~/.config elsewhere.
std::optional<std::filesystem::path> user_config_dir();

/// The uid owning the socket listening on 127.0.0.1:`port`, where the system tells.
std::optional<uid_t> loopback_listener_owner(uint16_t port);

}  // namespace varnel::platform
