#include "model_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files.h"
#include "net.h"
#include "state_dir.h"
#include "text.h"

namespace varnel {

namespace {

using nlohmann::json;

constexpr unsigned cache_file_mode = 0600;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json* path_member(const json& object, std::initializer_list<std::string_view> path) {
  const json* at = &object;
  for (std::string_view key : path) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<uint32_t> window_value(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    uint64_t n = value->get<uint64_t>();
    if (n == 0 || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  int64_t n = value->get<int64_t>();
  if (n <= 0 || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(n);
}

bool has_string(const json& array, std::initializer_list<std::string_view> wanted) {
  return std::ranges::any_of(array, [&](const json& item) {
    return item.is_string() && std::ranges::find(wanted, item.get_ref<const std::string&>()) != wanted.end();
  });
}

// Each server names the window its own way; the first field present wins. LM Studio's loaded length
// comes before its maximum because it is what the server runs with. llama.cpp tells only the
// length the model was trained for.
std::optional<uint32_t> listed_window(const json& entry) {
  const std::initializer_list<std::string_view> fields[] = {
      {"context_length"},                // OpenRouter, Moonshot, Together
      {"context_window"},                // Groq
      {"max_model_len"},                 // vLLM
      {"loaded_context_length"},         // LM Studio
      {"max_context_length"},            // Mistral, LM Studio
      {"top_provider", "context_length"},  // OpenRouter, when the model's own is missing
      {"meta", "n_ctx_train"},           // llama.cpp
  };
  for (const auto& path : fields) {
    if (auto window = window_value(path_member(entry, path))) return window;
  }
  return std::nullopt;
}

// The context a server runs the model with, where its list says: vLLM's `max_model_len` (its
// `--max-model-len`), LM Studio's loaded length.
std::optional<uint32_t> served_window(const json& entry) {
  for (std::string_view field : {"max_model_len", "loaded_context_length"}) {
    if (auto window = window_value(member(entry, field))) return window;
  }
  return std::nullopt;
}

std::optional<bool> listed_image_input(const json& entry) {
  for (const json* modalities : {path_member(entry, {"architecture", "input_modalities"}),  // OpenRouter
                                 member(entry, "input_modalities")}) {
    if (modalities != nullptr && modalities->is_array()) return has_string(*modalities, {"image"});
  }
  if (const json* flag = member(entry, "supports_image_in"); flag && flag->is_boolean()) return flag->get<bool>();  // Moonshot
  if (const json* capabilities = member(entry, "capabilities")) {
    if (capabilities->is_object()) {  // Mistral
      if (const json* vision = member(*capabilities, "vision"); vision && vision->is_boolean()) return vision->get<bool>();
    } else if (capabilities->is_array()) {  // Ollama, llama.cpp
      return has_string(*capabilities, {"vision", "multimodal"});
    }
  }
  if (const json* type = member(entry, "type"); type && type->is_string()) {  // LM Studio
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "vlm") return true;
    if (kind == "llm") return false;
  }
  return std::nullopt;
}

// OpenRouter's `pricing` gives USD per token as decimal strings, "-1" for a price that varies
// (its router); only a number of 0 or more is a price.
std::optional<double> per_token(const json* value) {
  if (value == nullptr) return std::nullopt;
  double number = -1;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return number;
}

std::optional<TokenPrices> listed_prices(const json& entry) {
  const json* pricing = member(entry, "pricing");
  if (pricing == nullptr) return std::nullopt;
  auto input = per_token(member(*pricing, "prompt"));
  auto output = per_token(member(*pricing, "completion"));
  if (!input || !output) return std::nullopt;
  constexpr double million = 1e6;
  TokenPrices prices{.input = *input * million, .output = *output * million};
  if (auto cached = per_token(member(*pricing, "input_cache_read"))) prices.cached_input = *cached * million;
  return prices;
}

// The cache keeps prices per million tokens, as `usage` and the profile do.
json prices_json(const TokenPrices& prices) {
  json out = {{"input", prices.input}, {"output", prices.output}};
  if (prices.cached_input) out["cached_input"] = *prices.cached_input;
  return out;
}

std::optional<TokenPrices> cached_prices(const json* value) {
  if (value == nullptr) return std::nullopt;
  auto number = [&](std::string_view key) -> std::optional<double> {
    const json* field = member(*value, key);
    if (field == nullptr || !field->is_number()) return std::nullopt;
    double n = field->get<double>();
    if (!std::isfinite(n) || n < 0) return std::nullopt;
    return n;
  };
  auto input = number("input");
  auto output = number("output");
  if (!input || !output) return std::nullopt;
  return TokenPrices{.input = *input, .cached_input = number("cached_input"), .output = *output};
}

std::string cache_file_name(std::string_view provider, std::string_view upstream) {
  std::string name;
  for (char c : provider) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += kept ? c : '-';
  }
  return fmt::format("model-list-{}-{:016x}.json", name, stable_hash(upstream));
}

}  // namespace

Result<std::vector<ListedModel>> parse_model_list(std::string_view text) {
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail("the model list is not JSON");
  const json* data = document.is_array() ? &document : member(document, "data");
  if (data == nullptr || !data->is_array()) return fail("the model list has no \"data\" array");
  std::vector<ListedModel> models;
  // The ids stay in `document`, which outlives the set.
  std::unordered_set<std::string_view> seen;
  for (const json& entry : *data) {
    const json* id = member(entry, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const std::string& name = id->get_ref<const std::string&>();
    if (!seen.insert(name).second) continue;
    const json* owner = member(entry, "owned_by");
    std::optional<uint32_t> window = listed_window(entry);
    models.push_back({name, window, listed_image_input(entry), listed_prices(entry),
                      owner != nullptr && owner->is_string() ? owner->get<std::string>() : std::string(),
                      window && window == served_window(entry)});
  }
  return models;
}

std::vector<KnownModel> merge_models(std::span<const ProviderModel> table, const std::vector<ListedModel>& listed) {
  std::vector<KnownModel> models;
  auto find_listed = [&](std::string_view id) -> const ListedModel* {
    auto it = std::ranges::find(listed, id, &ListedModel::id);
    return it == listed.end() ? nullptr : &*it;
  };
  for (const ProviderModel& known : table) {
    const ListedModel* said = find_listed(known.id);
    models.push_back({
        .id = std::string(known.id),
        .display_name = std::string(known.display_name),
        .description = std::string(known.description),
        .context_window = said && said->context_window ? said->context_window : known.context_window,
        .image_input = said && said->image_input ? *said->image_input : known.image_input,
        .in_table = true,
        .listed = said != nullptr,
    });
  }
  for (const ListedModel& model : listed) {
    if (std::ranges::any_of(table, [&](const ProviderModel& known) { return known.id == model.id; })) continue;
    models.push_back({
        .id = model.id,
        .display_name = model.id,
        .description = "Listed by the provider.",
        .context_window = model.context_window,
        .image_input = model.image_input.value_or(false),
        .in_table = false,
        .listed = true,
    });
  }
  return models;
}

bool is_fresh(const CachedModelList& cache, std::chrono::system_clock::time_point now) {
  // A time ahead of the clock (a clock set back) is as doubtful as an old one.
  return cache.fetched_at <= now + std::chrono::minutes(5) && now - cache.fetched_at < model_list_max_age;
}

Result<std::filesystem::path> model_list_cache_file(std::string_view provider, std::string_view upstream) {
  auto dir = state_dir();
  if (!dir) return propagate(dir);
  return *dir / cache_file_name(provider, upstream);
}

std::string model_list_cache_text(std::string_view provider, std::string_view upstream, const CachedModelList& cache) {
  json models = json::array();
  for (const ListedModel& model : cache.models) {
    json entry = {{"id", model.id}};
    if (model.context_window) entry["context_window"] = *model.context_window;
    if (model.image_input) entry["image_input"] = *model.image_input;
    if (model.runtime_context) entry["runtime_context"] = true;
    if (model.prices) entry["prices"] = prices_json(*model.prices);
    models.push_back(std::move(entry));
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cache.fetched_at.time_since_epoch()).count();
  json document = {{"provider", provider}, {"upstream", upstream}, {"fetched_at", seconds}, {"models", std::move(models)}};
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<CachedModelList> parse_model_list_cache(std::string_view text) {
  json document = json::parse(text, nullptr, false);
  const json* fetched_at = member(document, "fetched_at");
  const json* models = member(document, "models");
  if (fetched_at == nullptr || !fetched_at->is_number_integer() || models == nullptr || !models->is_array()) {
    return std::nullopt;
  }
  CachedModelList cache{std::chrono::system_clock::time_point(std::chrono::seconds(fetched_at->get<int64_t>())), {}};
  for (const json& entry : *models) {
    const json* id = member(entry, "id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    ListedModel model{id->get<std::string>(), window_value(member(entry, "context_window")), std::nullopt};
    if (const json* image = member(entry, "image_input"); image && image->is_boolean()) model.image_input = image->get<bool>();
    if (const json* runtime = member(entry, "runtime_context"); runtime && runtime->is_boolean()) {
      model.runtime_context = model.context_window && runtime->get<bool>();
    }
    model.prices = cached_prices(member(entry, "prices"));
    cache.models.push_back(std::move(model));
  }
  return cache;
}

std::string upstream_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    url = url.substr(1, url.find(']') == std::string_view::npos ? url.npos : url.find(']') - 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  std::string host(url);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

ListedPrices cached_listed_prices(const std::filesystem::path& state_dir) {
  ListedPrices prices;
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(state_dir, error)) {
    std::string name = file.path().filename().string();
    if (!name.starts_with("model-list-") || !name.ends_with(".json")) continue;
    auto text = read_file(file.path());
    if (!text) continue;
    json document = json::parse(*text, nullptr, false);
    const json* upstream = member(document, "upstream");
    auto cache = parse_model_list_cache(*text);
    if (upstream == nullptr || !upstream->is_string() || !cache) continue;
    std::string host = upstream_host(upstream->get_ref<const std::string&>());
    for (const ListedModel& model : cache->models) {
      if (model.prices) prices.emplace(std::pair{host, model.id}, *model.prices);
    }
  }
  return prices;
}

std::optional<CachedModelList> read_model_list_cache(std::string_view provider, std::string_view upstream) {
  // Reading alone creates no state directory.
  auto dir = state_dir_path();
  if (!dir) return std::nullopt;
  auto text = read_private_file(*dir / cache_file_name(provider, upstream));
  if (!text) return std::nullopt;
  return parse_model_list_cache(*text);
}

Result<> write_model_list_cache(std::string_view provider, std::string_view upstream, const CachedModelList& cache) {
  auto path = model_list_cache_file(provider, upstream);
  if (!path) return propagate(path);
  if (auto written = replace_private_file(*path, model_list_cache_text(provider, upstream, cache), cache_file_mode); !written) {
    return std::unexpected(std::move(written.error()).context(fmt::format("writing {}", display(path->string()))));
  }
  return {};
}

}  // namespace varnel
