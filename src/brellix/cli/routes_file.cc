/*
 * Turns the text of a TOML routes file into the relay's list of upstreams, stopping at the first
 * fault with an error that names the path and mostly the line. read_routes loads the file, refuses
 * one that its group or others may write, and hands the text to parse_routes. That checks the root
 * keys, converts the [[upstream]] tables in file order through upstream_of, and last checks
 * long_context_at, which depends on the finished list. Upstream keys are looked up through env, by
 * the variable name the file gives.
 */
#include "routes_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files.h"
#include "host_quirks.h"
#include "url.h"
#include "text.h"
#include "tomlplusplus.h"

namespace brellix {

using varnel::debug_quote;
using varnel::fail;

namespace {

// Callers pass the value at fault, or the whole table when a key is absent and has no line of its
// own.
std::string where(std::string_view path, const toml::node& node) {
  return fmt::format("{}:{}", path, node.source().begin.line);
}

// The keys an [[upstream]] table may hold; any other is a mistake to name, not to ignore.
constexpr std::string_view upstream_keys[] = {"name", "url", "key_env", "model", "models", "quirks", "role",
                                              "context_window"};

// An absent optional key gives an empty string, while one that is present but empty or not a
// string is an error. Callers can therefore take empty to mean "not given", and a non-empty result
// means table.get(key) is not null, which the error paths in upstream_of rely on.
Result<std::string> text_of(const toml::table& table, std::string_view key, std::string_view path, bool required) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    if (required) return fail("{}: [[upstream]] needs {}", where(path, table), key);
    return std::string();
  }
  const auto* value = node->as_string();
  if (value == nullptr || value->get().empty()) return fail("{}: {} must be a non-empty string", where(path, *node), key);
  return value->get();
}

Result<UpstreamSettings> upstream_of(const toml::table& table, std::string_view path, const EnvLookup& env) {
  // Unknown keys are looked for before any value is read, so a misspelt "nmae" is reported as
  // itself and not as a missing name.
  for (const auto& [key, node] : table) {
    if (std::ranges::find(upstream_keys, key.str()) == std::end(upstream_keys)) {
      return fail("{}: unknown key {} in [[upstream]]", where(path, node), debug_quote(key.str()));
    }
  }
  UpstreamSettings upstream;
  auto name = text_of(table, "name", path, true);
  if (!name) return std::unexpected(name.error());
  upstream.name = std::move(*name);
  // Names go into log lines and metric labels as they are.
  if (!std::ranges::all_of(upstream.name, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; }) ||
      upstream.name.size() > 64) {
    return fail("{}: upstream name {} may hold only letters, digits, '-', '_' and '.', at most 64 of them",
                where(path, *table.get("name")), debug_quote(upstream.name));
  }
  auto url = text_of(table, "url", path, true);
  if (!url) return std::unexpected(url.error());
  auto normal = normalize_upstream(*url);
  if (!normal) return fail("{}: {}", where(path, *table.get("url")), normal.error().message());
  upstream.url = std::move(*normal);
  auto key_env = text_of(table, "key_env", path, false);
  if (!key_env) return std::unexpected(key_env.error());
  upstream.key_env = std::move(*key_env);
  if (!upstream.key_env.empty()) {
    // The variable is read while the file is parsed, so an unset one fails the load and not a
    // later request.
    std::optional<std::string> key = env(upstream.key_env);
    if (!key) {
      return fail("{}: {} is not set; it holds the key of upstream {}", where(path, *table.get("key_env")),
                  upstream.key_env, upstream.name);
    }
    upstream.key = std::move(*key);
  }
  auto model = text_of(table, "model", path, false);
  if (!model) return std::unexpected(model.error());
  upstream.model = std::move(*model);
  if (const toml::node* models = table.get("models")) {
    const toml::array* list = models->as_array();
    if (list == nullptr) return fail("{}: models must be a list of model ids", where(path, *models));
    for (const toml::node& id : *list) {
      const auto* text = id.as_string();
      // The error carries the line of the element itself, which helps when the list is spread over
      // several lines.
      if (text == nullptr || text->get().empty()) return fail("{}: models must be a list of model ids", where(path, id));
      upstream.models.push_back(text->get());
    }
  }
  auto quirks = text_of(table, "quirks", path, false);
  if (!quirks) return std::unexpected(quirks.error());
  if (!quirks->empty() && !quirks_named(*quirks)) {
    return fail("{}: unknown quirk set {}; known sets: {}", where(path, *table.get("quirks")), debug_quote(*quirks),
                fmt::join(quirk_set_names(), ", "));
  }
  upstream.quirks = std::move(*quirks);
  auto role = text_of(table, "role", path, false);
  if (!role) return std::unexpected(role.error());
  // An absent role and "fallback" both match no assignment here and leave the role at its default
  // in UpstreamSettings.
  if (*role == "long_context") {
    upstream.role = UpstreamRole::LongContext;
  } else if (*role == "none") {
    upstream.role = UpstreamRole::None;
  } else if (!role->empty() && *role != "fallback") {
    return fail("{}: unknown role {}; a role is \"fallback\", \"long_context\" or \"none\"",
                where(path, *table.get("role")), debug_quote(*role));
  }
  if (const toml::node* window = table.get("context_window")) {
    std::optional<int64_t> tokens = window->value<int64_t>();
    // The upper bound keeps the cast below lossless: 4294967295 is accepted, 4294967296 is
    // refused. Zero is refused too, because parse_routes reads a window of 0 as "not given".
    if (!tokens || *tokens <= 0 || *tokens > UINT32_MAX) {
      return fail("{}: context_window must be a positive number of tokens", where(path, *window));
    }
    upstream.context_window = static_cast<uint32_t>(*tokens);
  }
  return upstream;
}

}  // namespace

Result<Routes> parse_routes(std::string_view text, std::string_view path, const EnvLookup& env) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return fail("{}:{}: {}", path, error.source().begin.line, error.description());
  }
  const toml::table& root = parsed.table();
  Routes routes;
  for (const auto& [key, node] : root) {
    if (key.str() != "upstream" && key.str() != "long_context_at") {
      return fail("{}: unknown key {}", where(path, node), debug_quote(key.str()));
    }
  }
  const toml::node* list = root.get("upstream");
  const toml::array* upstreams = list != nullptr ? list->as_array() : nullptr;
  // A missing key, an empty array and a single [upstream] table, which is no array, all end here.
  // Past this point the list has at least one element, so front() is valid after the loop.
  if (upstreams == nullptr || upstreams->empty()) return fail("{}: no [[upstream]] table", path);
  std::set<std::string> names;
  for (const toml::node& node : *upstreams) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return fail("{}: upstream must be [[upstream]] tables", where(path, node));
    auto upstream = upstream_of(*table, path, env);
    if (!upstream) return std::unexpected(upstream.error());
    // The name goes into the set before the upstream is moved into the list. The comparison is
    // exact, so "main" and "Main" count as two names.
    if (!names.insert(upstream->name).second) {
      return fail("{}: a second upstream named {}", where(path, *table->get("name")), upstream->name);
    }
    routes.upstreams.push_back(std::move(*upstream));
  }
  // This has to follow the loop, since it looks at the roles and the first window of the upstreams
  // already converted.
  if (const toml::node* share = root.get("long_context_at")) {
    std::optional<double> value = share->value<double>();
    // Written as a negated range test so that a TOML nan, which fails both comparisons, is refused
    // as well. Both ends are excluded: 0 stays free to mean that no share was asked for.
    if (!value || !(*value > 0 && *value < 1)) {
      return fail("{}: long_context_at must be a share of the window between 0 and 1, as 0.85", where(path, *share));
    }
    if (std::ranges::none_of(routes.upstreams, [](const auto& u) { return u.role == UpstreamRole::LongContext; })) {
      return fail("{}: long_context_at needs an upstream with role = \"long_context\"", where(path, *share));
    }
    // The share is taken of the first upstream's window: 0.85 of 200000 tokens is 170000. Without
    // a window there is nothing to take it of.
    if (routes.upstreams.front().context_window == 0) {
      return fail("{}: long_context_at needs the context_window of the first upstream, {}", where(path, *share),
                  routes.upstreams.front().name);
    }
    routes.long_context_at = *value;
  }
  return routes;
}

Result<Routes> read_routes(const std::string& path, const EnvLookup& env) {
  auto text = varnel::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading the routes file {}", path)));
  // It says where requests go, and with which keys: as the keys file, no one else may change it.
  struct stat st {};
  // Mode 0644 passes; 0664 has the group bit and is refused as writable by "its group"; 0666 has
  // both bits and is reported as "others", which is tested first. The mask 07777 keeps the file
  // type bits out of the message.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("routes file {} is writable by {} (mode {:04o}); make it private with `chmod go-w {}`", path,
                (st.st_mode & S_IWOTH) != 0 ? "others" : "its group", st.st_mode & 07777, path);
  }
  return parse_routes(*text, path, env);
}

}  // namespace brellix
