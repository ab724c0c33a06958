#include "local_server.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fetch.h"

namespace varnel {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// More than this many models are left as listed: a details request each would not be bounded.
constexpr size_t max_detailed_models = 64;

std::string authorization(const ProviderProfile& provider) {
  std::string key = provider.key.value_or("");
  bool clean = std::ranges::none_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (key.empty() || !clean) return {};
  return fmt::format("Authorization: Bearer {}\r\n", key);
}

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::string server_root(std::string_view upstream) {
  while (upstream.ends_with('/')) upstream.remove_suffix(1);
  if (upstream.ends_with("/v1")) upstream.remove_suffix(3);
  return std::string(upstream);
}

Result<std::vector<ListedModel>> ask_server_models(const ProviderProfile& provider, std::chrono::milliseconds deadline) {
  std::string upstream = provider.upstream;
  while (upstream.ends_with('/')) upstream.pop_back();
  const std::string url = upstream + "/models";
  auto reply = fetch("GET", url, authorization(provider), "", deadline);
  if (!reply) return std::unexpected(std::move(reply.error()).context(fmt::format("asking {} for its models", url)));
  if (reply->status != 200) return fail("{} answered {}", url, reply->status);
  auto models = parse_model_list(reply->body);
  if (!models) return std::unexpected(std::move(models.error()).context(fmt::format("reading the answer of {}", url)));
  return models;
}

Result<std::string> first_server_model(const ProviderProfile& provider, std::chrono::milliseconds deadline) {
  auto models = ask_server_models(provider, deadline);
  if (!models) return propagate(models);
  if (models->empty()) {
    const ServerKind* server = provider.server;
    std::string_view title = server ? server->title : std::string_view(provider.name);
    std::string_view get = server ? server->model_get : std::string_view("MODEL");
    return fail_kind(ErrorKind::NoModels, "{} has no models; `{}`", title, get);
  }
  return std::move(models->front().id);
}

void add_server_details(const ProviderProfile& provider, std::vector<ListedModel>& models,
                        std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  const std::string root = server_root(provider.upstream);
  const std::string headers = authorization(provider);
  // A custom upstream that is a server on the user's machine says so in its list.
  const ServerKind* server = provider.server;
  if (const ProviderEntry* row = find_provider(provider.name); !server && row && row->needs_upstream) {
    server = recognise_server(models);
  }
  if (!server) return;
  // What the server says now replaces what an earlier answer, as cached, said it ran with.
  if (server->read_details || server->read_loaded) {
    for (ListedModel& model : models) model.runtime_context = false;
  }
  const std::string url = root + std::string(server->details_path);
  switch (server->details) {
    case DetailsRoute::None: break;
    case DetailsRoute::PerModel:
      if (!server->read_details) break;
      for (size_t i = 0; i < models.size() && i < max_detailed_models; ++i) {
        std::string body = json{{"model", models[i].id}}.dump(-1, ' ', false, json::error_handler_t::replace);
        auto reply = fetch("POST", url, headers, body, left(deadline));
        if (!reply || reply->status != 200) continue;
        server->read_details(reply->body, models[i]);
      }
      break;
    case DetailsRoute::ServedModel:
      // The route describes the one model the server was started with.
      if (models.size() != 1 || !server->read_details) break;
      if (auto reply = fetch("GET", url, headers, "", left(deadline)); reply && reply->status == 200) {
        server->read_details(reply->body, models.front());
      }
      break;
  }
  if (!server->read_loaded) return;
  auto loaded = fetch("GET", root + std::string(server->loaded_path), headers, "", left(deadline));
  if (!loaded || loaded->status != 200) return;
  for (ListedModel& model : models) server->read_loaded(loaded->body, model);
}

const ServerKind* recognise_server(const std::vector<ListedModel>& listed) {
  if (listed.empty()) return nullptr;
  for (const ServerKind& kind : local_server_kinds) {
    if (std::ranges::all_of(listed, [&](const ListedModel& m) { return m.owner == kind.list_owner; })) return &kind;
  }
  return nullptr;
}

}  // namespace varnel
