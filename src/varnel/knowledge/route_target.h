#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "listed_model.h"
#include "provider.h"
#include "target_ref.h"

namespace varnel {

/// What the relay does with an upstream beside the launched provider's own.
enum class RouteRole {
  Fallback,     ///< a request the upstreams before it failed moves here
  LongContext,  ///< a request that fills more than the share of its model's window goes here
  None,         ///< reached only by the models it lists
};

/// "fallback", "long_context" or "none", as the routes file spells a role.
std::string_view to_string(RouteRole role);

/// One upstream of a relay that serves several: the launched provider itself or a target of
/// `--fallback` or `--long-context`, resolved as a launch resolves its own provider.
struct RouteTarget {
  /// Unique among a relay's upstreams: the profile's or provider's name.
  std::string name;
  RouteRole role = RouteRole::Fallback;
  /// How the target was typed, which messages name.
  std::string typed;
  ProviderProfile provider;
  /// The model asked there; none only for the launched provider when Codex chooses.
  std::optional<std::string> model;
  /// The provider's own list, as cached; empty when nothing is cached.
  std::vector<ListedModel> listed;
};

/// The targets a launch names, as typed.
struct TargetRequest {
  std::vector<std::string> fallbacks;
  std::optional<std::string> long_context;
  /// Whether a target's key must be set: not for a launch that only prints its command.
  bool check_keys = true;
};

/// Resolves each target: NAME is a saved profile, else a built-in provider with its default model and
/// its own key variable; MODEL replaces the model. `taken` are the names already in use (the launched
/// provider's); a name used twice is told apart by its model. A target the relay cannot reach (an
/// unknown name, the `openai` provider, a profile of a remote relay) fails with `ErrorKind::Usage`;
/// a target whose key is missing fails as the launch's own key check does, naming the target.
Result<std::vector<RouteTarget>> resolve_route_targets(const TargetRequest& request, std::vector<std::string> taken);

}  // namespace varnel
