#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "environment.h"
#include "error.h"
#include "relay_settings.h"

namespace brellix {

using varnel::Error;
using varnel::Result;

enum class Mode { Serve, PrintConfig, Help, Version };

/// What the command line and environment ask the relay to do: the settings it serves with,
/// which go as they are to the server and its streams, and what to do with them.
struct Options : RelaySettings {
  Mode mode = Mode::Serve;
};

inline constexpr uint16_t default_print_port = relay_defaults::port;

/// Parses the arguments after the program name. A failure is a usage error (exit status 2).
Result<Options> parse_options(std::span<const std::string_view> args, const EnvLookup& env);

std::string usage_text();

/// The Codex config.toml snippet that points a provider at this relay.
std::string config_snippet(const Options& options);

/// "127.0.0.1:8080", or "[::1]:8080" for IPv6.
std::string listen_text(std::string_view host, uint16_t port);


}  // namespace brellix
