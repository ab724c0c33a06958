#include "models_command.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog.h"
#include "fetch.h"
#include "local_server.h"
#include "model_fetch.h"
#include "model_list.h"
#include "relay.h"
#include "text.h"

namespace varnel {

namespace {

using nlohmann::json;

std::string context_text(const KnownModel& model) {
  return model.context_window ? std::to_string(*model.context_window) : "-";
}

void print_table(const LaunchPlan& target, const std::vector<KnownModel>& models, bool from_cache) {
  // A server's id may hold control characters or run on for kilobytes.
  constexpr size_t max_id_columns = 60;
  std::vector<std::string> ids;
  size_t id_width = 2;
  for (const KnownModel& model : models) {
    ids.push_back(terminal_text(model.id, max_id_columns));
    id_width = std::max(id_width, ids.back().size());
  }
  fmt::print("{} models at {}{}\n", target.provider.name, terminal_text(target.relay_url.value_or(target.provider.upstream)),
             from_cache ? " (cached list)" : "");
  fmt::print("{:<{}}  {:>9}  {:<6}  {}\n", "ID", id_width, "CONTEXT", "IMAGES", "SOURCE");
  for (size_t i = 0; i < models.size(); ++i) {
    const KnownModel& model = models[i];
    std::string_view source = model.in_table && model.listed ? "table, listed" : model.in_table ? "table" : "listed";
    fmt::print("{:<{}}  {:>9}  {:<6}  {}\n", ids[i], id_width, context_text(model), model.image_input ? "yes" : "no",
               source);
  }
}

// What the catalog leaves out, said under the table that shows it.
void print_catalog_bound(const std::vector<KnownModel>& models) {
  size_t listed_only = std::ranges::count_if(models, [](const KnownModel& m) { return !m.in_table; });
  if (listed_only <= catalog_listed_cap) return;
  fmt::print("Codex's model picker gets the first {} of the {} listed models beside the table's, and the launch's "
             "own\n",
             catalog_listed_cap, listed_only);
}

void print_json(const LaunchPlan& target, const std::vector<KnownModel>& models, const CachedModelList& list) {
  json entries = json::array();
  for (const KnownModel& model : models) {
    entries.push_back({
        {"id", model.id},
        {"context_window", model.context_window ? json(*model.context_window) : json(nullptr)},
        {"input_modalities", model.image_input ? json::array({"text", "image"}) : json::array({"text"})},
        {"in_table", model.in_table},
        {"listed", model.listed},
    });
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(list.fetched_at.time_since_epoch()).count();
  json document = {{"provider", target.provider.name},
                   {"upstream", target.provider.upstream},
                   {"fetched_at", seconds},
                   {"models", std::move(entries)}};
  fmt::print("{}\n", document.dump(2, ' ', false, json::error_handler_t::replace));
}

// The list a remote relay gives its callers, asked with the person's key.
Result<CachedModelList> ask_remote_relay(const LaunchPlan& target) {
  const std::string& base = *target.relay_url;
  if (auto key = target.provider.check_key(target.profile); !key) return std::unexpected(std::move(key.error()));
  const std::string& key = *target.provider.key;
  if (std::ranges::any_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("the API key in {} holds a control character", target.provider.api_key_env);
  }
  // The relay asks its upstream in turn, which a hosted provider may take seconds over.
  auto reply = fetch("GET", base + "/models", fmt::format("Authorization: Bearer {}\r\n", key), "",
                            std::chrono::seconds(15));
  if (!reply) {
    return std::unexpected(std::move(reply.error()).context(fmt::format("asking the relay at {} for the model list", base)));
  }
  if (reply->status == 401) {
    return fail_kind(ErrorKind::KeyRefused, "the relay at {} refused the key in {} (401)", base,
                     target.provider.api_key ? "--api-key" : target.provider.api_key_env);
  }
  if (reply->status != 200) return fail("the relay at {} answered {} to /v1/models", base, reply->status);
  auto listed = parse_model_list(reply->body);
  if (!listed) return propagate(listed);
  return CachedModelList{std::chrono::system_clock::now(), std::move(*listed)};
}

Result<CachedModelList> ask_provider(const LaunchPlan& target) {
  if (target.relay_url) return ask_remote_relay(target);
  // A relay of several upstreams is asked with the token the launch gives it, and kept as it is.
  auto token = target.routes.empty() ? caller_token_for(target.provider)
                                     : Result<std::optional<std::string>>(target.caller_token);
  if (!token) return propagate(token);
  auto relay = ensure_relay(
      RelayRequest{target.relay_bin, target.provider, target.port, *token, target.routes, target.long_context_at});
  if (!relay) return propagate(relay);
  auto listed = fetch_model_list(target.port, token->value_or(target.provider.key.value_or("")), model_list_deadline,
                                 target.routes.empty() ? std::string_view() : target.routes.front().name);
  if (!listed) {
    std::string message = listed.error().message();
    if (listed.error().kind() == ErrorKind::KeyRefused && !target.provider.api_key) {
      message += fmt::format("; check {}", target.provider.api_key_env);
    }
    return fail("{}: {}", target.provider.name, message);
  }
  add_server_details(target.provider, *listed, local_list_deadline);
  CachedModelList list{std::chrono::system_clock::now(), std::move(*listed)};
  // The list was had; a cache that cannot be written costs the next launch its list, no more.
  (void)write_model_list_cache(target.provider.name, target.provider.upstream, list);
  return list;
}

}  // namespace

Result<> run_models(const ModelsArgs& args) {
  auto target = resolve_target(args.target);
  if (!target) return propagate(target);
  if (!target->provider.needs_relay()) {
    return fail("{}: Codex lists OpenAI's models itself (its /model picker)", target->provider.name);
  }
  std::optional<CachedModelList> list;
  bool from_cache = false;
  // The cache holds what the provider lists to this machine; a remote relay is asked each time.
  if (!args.refresh && !target->relay_url) {
    list = read_model_list_cache(target->provider.name, target->provider.upstream);
    from_cache = list && is_fresh(*list, std::chrono::system_clock::now());
    if (!from_cache) list.reset();
  }
  if (!list) {
    auto asked = ask_provider(*target);
    if (!asked) return propagate(asked);
    list = std::move(*asked);
  }
  std::vector<KnownModel> models = merge_models(provider_models(target->provider.name), list->models);
  if (args.json) {
    print_json(*target, models, *list);
  } else {
    print_table(*target, models, from_cache);
    print_catalog_bound(models);
  }
  return {};
}

}  // namespace varnel
