#pragma once

#include <cstdint>
#include <string_view>

#include "relay_defaults.h"

// The values a launch takes when neither the command line, its variables nor a saved profile give
// one. The default approval policy and sandbox mode sit beside their types in codex.h.
namespace varnel::defaults {

inline constexpr uint16_t port = brellix::relay_defaults::port;
inline constexpr uint32_t context_window = 128000;
inline constexpr std::string_view codex_bin = "codex";
inline constexpr std::string_view relay_bin = "brellix";
inline constexpr std::string_view provider = "openrouter";

}  // namespace varnel::defaults
