#include "routes_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "model_list.h"
#include "settings.h"
#include "toml_value.h"

namespace varnel {

namespace {

std::string string_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + toml_value::string(item);
  return "[" + out + "]";
}

}  // namespace

std::optional<std::string> route_key_env(const ProviderProfile& provider) {
  if (provider.api_key_env.empty()) return std::nullopt;
  // A server that wants no key gets none: the relay reads an empty variable as unset.
  if (!provider.key_required && (provider.key_state == KeyState::Unset || provider.key_state == KeyState::Empty)) {
    return std::nullopt;
  }
  return provider.api_key_env;
}

std::vector<std::string> route_model_ids(const RouteTarget& target) {
  std::vector<std::string> ids;
  for (const KnownModel& known : merge_models(provider_models(target.provider.name), target.listed)) ids.push_back(known.id);
  if (target.model && std::ranges::find(ids, *target.model) == ids.end()) ids.push_back(*target.model);
  return ids;
}

std::string routes_file_text(std::span<const RouteTarget> routes, std::optional<double> long_context_at) {
  std::string out;
  if (long_context_at) out += fmt::format("long_context_at = {}\n", price_text(*long_context_at));
  for (const RouteTarget& route : routes) {
    if (!out.empty()) out += '\n';
    out += "[[upstream]]\n";
    out += fmt::format("name = {}\n", toml_value::string(route.name));
    out += fmt::format("url = {}\n", toml_value::string(route.provider.upstream));
    if (auto key_env = route_key_env(route.provider)) out += fmt::format("key_env = {}\n", toml_value::string(*key_env));
    if (route.model) out += fmt::format("model = {}\n", toml_value::string(*route.model));
    if (auto ids = route_model_ids(route); !ids.empty()) out += fmt::format("models = {}\n", string_list(ids));
    if (!route.provider.quirks.empty()) out += fmt::format("quirks = {}\n", toml_value::string(route.provider.quirks));
    out += fmt::format("role = {}\n", toml_value::string(to_string(route.role)));
  }
  return out;
}

}  // namespace varnel
