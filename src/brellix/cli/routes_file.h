#pragma once

#include <string_view>
#include <vector>

#include "environment.h"
#include "error.h"
#include "relay_settings.h"

namespace brellix {

using varnel::Result;

/// What a routes file says: the upstreams, the primary first, each with its key read from the
/// variable it names, and the share of the primary's window that sends a request to the
/// long-context upstream at once (0 when not asked for).
struct Routes {
  std::vector<UpstreamSettings> upstreams;
  double long_context_at = 0;
};

/// Reads a routes file's text. `path` names it in errors, which also name the line at fault.
Result<Routes> parse_routes(std::string_view text, std::string_view path, const EnvLookup& env);

/// Reads the routes file at `path`.
Result<Routes> read_routes(const std::string& path, const EnvLookup& env);

}  // namespace brellix
