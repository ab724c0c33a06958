#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brellix {

/// Reads one environment variable; empty values count as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process's own environment.
EnvLookup process_env();

}  // namespace brellix
