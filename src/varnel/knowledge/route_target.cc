#include "route_target.h"

#include <algorithm>

#include "config.h"
#include "model_list.h"
#include "text.h"

namespace varnel {

namespace {

std::string_view role_word(RouteRole role) { return role == RouteRole::LongContext ? "long-context target" : "fallback"; }

template <class... Args>
std::unexpected<Error> unusable(fmt::format_string<Args...> format, Args&&... args) {
  return fail_kind(ErrorKind::Usage, format, std::forward<Args>(args)...);
}

// The provider a target names, and the model it would ask there before MODEL replaces it.
struct Named {
  ProviderProfile provider;
  std::optional<std::string> model;
};

Result<Named> resolve_name(const TargetRef& ref, RouteRole role, const ConfigFile& config) {
  const std::string what = fmt::format("{} {}", role_word(role), debug_quote(ref.name));
  if (auto it = config.profiles.find(ref.name); it != config.profiles.end()) {
    const ProfileConfig& profile = it->second;
    // Codex would reach it, not the relay; the relay cannot hand a request on to another relay's callers.
    if (profile.relay_url) {
      return unusable("{} is a profile of the remote relay {}; only what this machine's relay reaches can take requests",
                      what, *profile.relay_url);
    }
    const ProviderEntry* row = find_provider(profile.provider);
    if (row && row->needs_upstream && !profile.upstream) {
      return unusable("{} names no upstream URL; configure it with `varnel {} config --upstream URL`", what, ref.name);
    }
    auto provider = ProviderProfile::resolve(
        ProviderArgs{.provider = profile.provider, .upstream = profile.upstream, .api_key_env = profile.api_key_env});
    if (!provider) return unusable("{}: {}", what, provider.error().message());
    std::optional<std::string> model = profile.model;
    if (!model) {
      if (auto fallback = default_model(profile.provider)) model = std::string(*fallback);
    }
    return Named{std::move(*provider), std::move(model)};
  }
  const ProviderEntry* row = find_provider(ref.name);
  if (!row) return unusable("{} is neither a saved profile nor a built-in provider", what);
  if (row->needs_upstream) {
    return unusable("{} needs an upstream; save a profile with `varnel NAME config --provider {} --upstream URL` and name "
                    "that", what, row->name);
  }
  auto provider = ProviderProfile::resolve(ProviderArgs{.provider = std::string(row->name)});
  if (!provider) return propagate(provider);
  std::optional<std::string> model;
  if (auto fallback = default_model(row->name)) model = std::string(*fallback);
  return Named{std::move(*provider), std::move(model)};
}

Result<RouteTarget> resolve_target(const std::string& typed, RouteRole role, const ConfigFile& config,
                                   bool check_keys, std::vector<std::string>& taken,
                                   std::vector<std::string>& named_before) {
  auto ref = parse_target_ref(typed);
  if (!ref) {
    return unusable("{} {}: {}", role_word(role), debug_quote(typed), ref.error().message());
  }
  auto named = resolve_name(*ref, role, config);
  if (!named) return propagate(named);
  ProviderProfile& provider = named->provider;
  // Codex's own API speaks Responses, which the relay does not translate to.
  if (!provider.needs_relay()) {
    return unusable("{} {} is reached without the relay (Codex's own API); only a provider the relay translates for can "
                    "take requests",
                    role_word(role), debug_quote(ref->name));
  }
  std::optional<std::string> model = ref->model ? ref->model : named->model;
  if (!model) {
    return unusable("{} {} names no model; give one: {}:MODEL", role_word(role), debug_quote(ref->name), ref->name);
  }
  if (auto key = check_keys ? provider.check_key(ref->name) : Result<>(); !key) {
    return fail("{} {}: {}", role_word(role), typed, key.error().message());
  }

  // The same profile or provider may serve twice with two models; the name then says which.
  std::string both = to_string(TargetRef{ref->name, model});
  std::string name = std::ranges::find(taken, ref->name) != taken.end() ? both : ref->name;
  if (std::ranges::find(named_before, both) != named_before.end() || std::ranges::find(taken, name) != taken.end()) {
    return unusable("{} {} names an upstream and model the relay already has", role_word(role), debug_quote(typed));
  }
  named_before.push_back(std::move(both));
  taken.push_back(name);

  std::vector<ListedModel> listed;
  if (auto cached = read_model_list_cache(provider.name, provider.upstream)) listed = std::move(cached->models);
  return RouteTarget{.name = std::move(name),
                     .role = role,
                     .typed = typed,
                     .provider = std::move(provider),
                     .model = std::move(model),
                     .listed = std::move(listed)};
}

}  // namespace

std::string_view to_string(RouteRole role) {
  switch (role) {
    case RouteRole::Fallback: return "fallback";
    case RouteRole::LongContext: return "long_context";
    case RouteRole::None: return "none";
  }
  return "none";
}

Result<std::vector<RouteTarget>> resolve_route_targets(const TargetRequest& request, std::vector<std::string> taken) {
  std::vector<RouteTarget> targets;
  if (request.fallbacks.empty() && !request.long_context) return targets;
  auto config = ConfigFile::load();
  if (!config) return propagate(config);
  std::vector<std::string> named_before;
  for (const auto& typed : request.fallbacks) {
    auto target = resolve_target(typed, RouteRole::Fallback, *config, request.check_keys, taken, named_before);
    if (!target) return propagate(target);
    targets.push_back(std::move(*target));
  }
  if (request.long_context) {
    auto target =
        resolve_target(*request.long_context, RouteRole::LongContext, *config, request.check_keys, taken, named_before);
    if (!target) return propagate(target);
    targets.push_back(std::move(*target));
  }
  return targets;
}

}  // namespace varnel
