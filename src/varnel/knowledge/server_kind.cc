#include "server_kind.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnel {

namespace {

using nlohmann::json;

std::optional<uint32_t> positive_window(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  int64_t n = value.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX))
                                         : value.get<int64_t>();
  if (n <= 0 || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(n);
}

const json* find(const json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Ollama gives a model's parameters as Modelfile lines: "num_ctx 8192\ntemperature 0.7".
std::optional<uint32_t> num_ctx_parameter(std::string_view parameters) {
  while (!parameters.empty()) {
    size_t end = std::min(parameters.find('\n'), parameters.size());
    std::string_view line = parameters.substr(0, end);
    parameters.remove_prefix(std::min(end + 1, parameters.size()));
    if (!line.starts_with("num_ctx")) continue;
    line.remove_prefix(7);
    size_t digits = line.find_first_not_of(" \t");
    if (digits == std::string_view::npos || digits == 0) continue;
    line.remove_prefix(digits);
    uint32_t n = 0;
    auto [ptr, error] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (error == std::errc{} && n > 0) return n;
  }
  return std::nullopt;
}


}  // namespace

const ServerKind* server_kind_named(std::string_view name) {
  auto it = std::ranges::find(local_server_kinds, name, &ServerKind::name);
  return it == std::end(local_server_kinds) ? nullptr : &*it;
}

void read_ollama_show(std::string_view text, ListedModel& model) {
  json show = json::parse(text, nullptr, false);
  if (!show.is_object()) return;
  std::optional<uint32_t> window;
  if (const json* parameters = find(show, "parameters"); parameters && parameters->is_string()) {
    window = num_ctx_parameter(parameters->get_ref<const std::string&>());
  }
  // A Modelfile's num_ctx is what the server runs the model with; the trained length is only a bound.
  if (window) model.runtime_context = true;
  if (const json* info = find(show, "model_info"); !window && info) {
    if (const json* arch = find(*info, "general.architecture"); arch && arch->is_string()) {
      if (const json* length = find(*info, arch->get<std::string>() + ".context_length")) window = positive_window(*length);
    }
  }
  if (window) model.context_window = window;
  if (const json* capabilities = find(show, "capabilities"); capabilities && capabilities->is_array()) {
    model.image_input = std::ranges::any_of(*capabilities, [](const json& c) { return c == "vision"; });
  }
}

void read_ollama_ps(std::string_view text, ListedModel& model) {
  json ps = json::parse(text, nullptr, false);
  const json* loaded = find(ps, "models");
  if (!loaded || !loaded->is_array()) return;
  for (const json& entry : *loaded) {
    const json* name = find(entry, "name");
    const json* model_name = find(entry, "model");
    bool named = (name && *name == model.id) || (model_name && *model_name == model.id);
    const json* length = find(entry, "context_length");
    if (!named || !length) continue;
    if (auto window = positive_window(*length)) {
      model.context_window = window;
      model.runtime_context = true;
      return;
    }
  }
}

void read_llamacpp_props(std::string_view text, ListedModel& model) {
  json props = json::parse(text, nullptr, false);
  if (!props.is_object()) return;
  std::optional<uint32_t> window;
  if (const json* settings = find(props, "default_generation_settings")) {
    if (const json* n_ctx = find(*settings, "n_ctx")) window = positive_window(*n_ctx);
  }
  if (const json* n_ctx = find(props, "n_ctx"); !window && n_ctx) window = positive_window(*n_ctx);
  if (window) {
    model.context_window = window;
    model.runtime_context = true;
  }
  if (const json* modalities = find(props, "modalities")) {
    if (const json* vision = find(*modalities, "vision"); vision && vision->is_boolean()) model.image_input = vision->get<bool>();
  }
}

}  // namespace varnel
