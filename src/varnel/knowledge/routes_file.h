#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "provider.h"
#include "route_target.h"

namespace varnel {

/// The key variable the relay reads an upstream's key from; none for a local server that wants no
/// key and whose variable is unset.
std::optional<std::string> route_key_env(const ProviderProfile& provider);

/// The model ids an upstream answers for: its table's, its cached list's, and its model.
std::vector<std::string> route_model_ids(const RouteTarget& target);

/// The file `brellix --routes` reads: `long_context_at` when set, then one [[upstream]] table per
/// route in order (the launched provider first) with its name, url, key variable (never a key),
/// model, model ids, quirk set when its row names one, and role.
std::string routes_file_text(std::span<const RouteTarget> routes, std::optional<double> long_context_at);

}  // namespace varnel
