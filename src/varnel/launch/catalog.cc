#include "catalog.h"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "defaults.h"
#include "files.h"
#include "platform.h"
#include "relay.h"
#include "text.h"

namespace varnel {

namespace {

constexpr uint32_t custom_context_window = defaults::context_window;
constexpr unsigned catalog_file_mode = 0600;

std::string catalog_file_name(std::string_view provider_name, uint16_t port) {
  std::string name;
  bool in_character = false;
  for (char ch : provider_name) {
    auto c = static_cast<unsigned char>(ch);
    bool continuation = (c & 0xC0) == 0x80;
    if (continuation && in_character) continue;
    in_character = c >= 0x80;
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += kept ? ch : '-';
  }
  return fmt::format("models-{}-{}.json", name, port);
}

// What tells one installed Codex from another: its real path, and the size and times of that file.
// An upgrade replaces the file; the inode and change time catch a replacement that kept the
// modification time of an archive.
std::optional<std::string> codex_identity(const std::filesystem::path& real_path) {
  auto stamp = platform::file_stamp(real_path);
  if (!stamp) return std::nullopt;
  return nlohmann::json{{"path", real_path.string()},
                        {"size", stamp->size},
                        {"modified_ns", static_cast<int64_t>(stamp->modified.count())},
                        {"changed_ns", static_cast<int64_t>(stamp->changed.count())},
                        {"inode", stamp->inode}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The member `name` of the cache file stored for this exact Codex, if any. Anything unreadable is a
// miss: the cache only spares a query.
std::optional<nlohmann::json> read_cached(const std::filesystem::path& cache, const std::string& identity,
                                          const char* name) {
  auto text = read_private_file(cache);
  if (!text) return std::nullopt;
  nlohmann::json stored = nlohmann::json::parse(*text, nullptr, false);
  if (!stored.is_object() || !stored.contains("codex") || !stored.contains(name)) return std::nullopt;
  if (stored["codex"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) != identity) return std::nullopt;
  return std::move(stored[name]);
}

// Caching is best effort: a cache that cannot be written costs the next launch a query, nothing more.
void write_cached(const std::filesystem::path& cache, const std::string& identity, const char* name,
                  nlohmann::json value) {
  nlohmann::json stored = {{"codex", nlohmann::json::parse(identity)}, {name, std::move(value)}};
  (void)replace_private_file(cache, stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), catalog_file_mode);
}

// Where what varnel learnt of one Codex executable is kept (`kind` tells the files apart), and the
// identity that must still match for it to hold.
struct CodexCache {
  std::filesystem::path path;
  std::optional<std::string> identity;
};

std::optional<CodexCache> codex_cache(const std::string& codex_bin, std::string_view kind) {
  auto found = find_executable(codex_bin);
  if (!found) return std::nullopt;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(*found, ec);
  auto dir = state_dir();
  if (ec || !dir) return std::nullopt;
  return CodexCache{*dir / fmt::format("{}-{:016x}.json", kind, stable_hash(real.string())), codex_identity(real)};
}

std::string query_deadline_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return fmt::format("{} s", deadline.count() / 1000);
  return fmt::format("{} ms", deadline.count());
}

}  // namespace

Result<nlohmann::json> bundled_model_template(std::string_view catalog_text) {
  // A full parse of Codex's megabyte: it runs only when the template cache misses, which is once per
  // installed Codex, and it checks the whole text the way the file format is defined.
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(catalog_text);
  } catch (const nlohmann::json::exception& error) {  // a syntax error, or a number out of range
    return std::unexpected(Error(error.what()).context("parsing bundled Codex model catalog JSON"));
  }
  if (!document.is_object()) return fail("bundled Codex model catalog did not contain any models");
  auto models = document.find("models");
  if (models == document.end() || !models->is_array() || models->empty()) {
    return fail("bundled Codex model catalog did not contain any models");
  }
  return std::move(models->front());
}

std::string catalog_text(const nlohmann::json& document) {
  // Objects keep their members in a std::map, so every level comes out in byte order of its keys.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> catalog_entry_from_template(const nlohmann::json& model_template, const CatalogModel& model,
                                                   size_t position) {
  if (!model_template.is_object()) return fail("bundled Codex model template was not a JSON object");
  nlohmann::json entry = model_template;
  entry["slug"] = model.slug;
  entry["display_name"] = model.display_name;
  entry["description"] = model.description;
  entry["priority"] = position;
  entry["visibility"] = "list";
  entry["supported_in_api"] = true;
  entry["context_window"] = model.context_window;
  entry["max_context_window"] = model.context_window;
  // Codex refuses to attach an image for a model whose entry does not name image input.
  entry["input_modalities"] =
      model.image_input ? nlohmann::json::array({"text", "image"}) : nlohmann::json::array({"text"});
  entry["supports_search_tool"] = false;
  entry["supports_image_detail_original"] = false;
  entry["supports_reasoning_summaries"] = false;
  // Codex's first bundled model reaches the shell only through a JavaScript tool of a Responses
  // variant the relay's upstreams do not have; these three give back exec_command and apply_patch.
  entry["tool_mode"] = nullptr;
  entry["use_responses_lite"] = false;
  entry["experimental_supported_tools"] = nlohmann::json::array();
  return entry;
}

Result<std::filesystem::path> model_catalog_file(std::string_view provider_name, uint16_t port) {
  auto dir = state_dir();
  if (!dir) return propagate(dir);
  return *dir / catalog_file_name(provider_name, port);
}

std::vector<CatalogModel> catalog_models(const ProviderProfile& provider, const std::optional<std::string>& model,
                                         const std::vector<ListedModel>& listed) {
  std::vector<CatalogModel> models;
  if (!provider.needs_relay()) return models;
  size_t listed_only = 0;
  for (KnownModel& known : merge_models(provider_models(provider.name), listed)) {
    if (!known.in_table && known.id != model && listed_only++ >= catalog_listed_cap) continue;
    models.push_back({std::move(known.id), std::move(known.display_name), std::move(known.description),
                      known.context_window.value_or(custom_context_window), known.image_input});
  }
  // Without an entry of its own Codex gives a model fallback metadata, and with it no apply_patch tool.
  if (model && std::ranges::none_of(models, [&](const CatalogModel& m) { return m.slug == *model; })) {
    models.push_back({*model, *model, fmt::format("Custom {} model selected for this launch.", provider.name),
                      custom_context_window});
  }
  return models;
}

std::vector<CatalogModel> route_catalog_models(std::span<const RouteTarget> routes,
                                               std::optional<uint32_t> primary_window) {
  std::vector<CatalogModel> models;
  for (size_t i = 0; i < routes.size(); ++i) {
    for (CatalogModel& model : catalog_models(routes[i].provider, routes[i].model, routes[i].listed)) {
      if (std::ranges::any_of(models, [&](const CatalogModel& m) { return m.slug == model.slug; })) continue;
      if (i == 0 && primary_window) model.context_window = std::max(model.context_window, *primary_window);
      models.push_back(std::move(model));
    }
  }
  return models;
}

CatalogJob CatalogJob::start(const std::string& codex_bin, std::string_view provider_name, uint16_t port,
                             std::vector<CatalogModel> models, std::chrono::milliseconds deadline) {
  CatalogJob job;
  job.provider_name_ = provider_name;
  job.port_ = port;
  job.models_ = std::move(models);
  job.deadline_ = deadline;
  job.codex_bin_ = codex_bin;

  if (auto cache = codex_cache(codex_bin, "codex-template")) {
    job.cache_path_ = std::move(cache->path);
    job.codex_identity_ = std::move(cache->identity);
    if (job.codex_identity_) {
      auto stored = read_cached(*job.cache_path_, *job.codex_identity_, "template");
      if (stored && stored->is_object()) job.cached_template_ = std::make_shared<const nlohmann::json>(std::move(*stored));
    }
  }
  if (!job.cached_template_) {
    // Its own process group, so that the deadline also ends what Codex's wrapper started in turn.
    job.query_.emplace(CapturingChild::start({.program = codex_bin,
                                              .args = {"debug", "models", "--bundled"},
                                              .search_path = true,
                                              .own_process_group = true}));
  }
  return job;
}

Result<std::filesystem::path> CatalogJob::finish() {
  nlohmann::json fetched;
  const nlohmann::json* model_template = cached_template_.get();
  if (!model_template) {
    Result<CapturingChild>& query = *query_;
    if (!query) {
      return std::unexpected(std::move(query.error())
                                 .context(fmt::format("reading bundled model catalog from {}", debug_quote(codex_bin_))));
    }
    auto output = query->collect(std::chrono::steady_clock::now() + deadline_);
    if (!output) {
      return std::unexpected(std::move(output.error())
                                 .context(fmt::format("reading bundled model catalog from {}", debug_quote(codex_bin_))));
    }
    if (!*output) {
      return fail("codex debug models --bundled did not finish within {}; killed it", query_deadline_text(deadline_));
    }
    if (!(*output)->status.success()) {
      return fail("codex debug models --bundled exited with {}", (*output)->status.describe());
    }
    auto found = bundled_model_template((*output)->out);
    if (!found) return propagate(found);
    fetched = std::move(*found);
    model_template = &fetched;
    if (cache_path_ && codex_identity_ && fetched.is_object()) {
      write_cached(*cache_path_, *codex_identity_, "template", fetched);
    }
  }

  nlohmann::json entries = nlohmann::json::array();
  for (size_t position = 0; position < models_.size(); ++position) {
    auto entry = catalog_entry_from_template(*model_template, models_[position], position);
    if (!entry) return propagate(entry);
    entries.push_back(std::move(*entry));
  }
  nlohmann::json document = nlohmann::json::object();
  document["models"] = std::move(entries);

  auto path = model_catalog_file(provider_name_, port_);
  if (!path) return propagate(path);
  std::string text = catalog_text(document);
  // A launch like the last one finds its catalog in place, and spares itself the flush to disk.
  struct stat existing;
  if (::stat(path->c_str(), &existing) == 0 && (existing.st_mode & 07777) == catalog_file_mode &&
      static_cast<size_t>(existing.st_size) == text.size()) {
    if (auto current = read_private_file(*path); current && *current == text) return std::move(*path);
  }
  // Replaced whole: the Codex of another launch on this port may be reading the file right now.
  if (auto written = replace_private_file(*path, text, catalog_file_mode); !written) {
    return std::unexpected(
        std::move(written.error()).context(fmt::format("writing model catalog {}", display(path->string()))));
  }
  return std::move(*path);
}

bool help_lists_no_daemon(std::string_view help) {
  // An option line starts with the option, after an indent and perhaps its short form ("-x, ").
  while (!help.empty()) {
    size_t end = help.find('\n');
    std::string_view line = help.substr(0, end);
    help.remove_prefix(end == std::string_view::npos ? help.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos || start == 0) continue;
    line.remove_prefix(start);
    if (line.size() > 4 && line[0] == '-' && line[1] != '-' && line.substr(2, 2) == ", ") line.remove_prefix(4);
    if (line == "--no-daemon" || line.starts_with("--no-daemon ")) return true;
  }
  return false;
}

NoDaemonProbe NoDaemonProbe::start(const std::string& codex_bin, std::chrono::milliseconds deadline) {
  NoDaemonProbe probe;
  probe.deadline_ = deadline;
  if (auto cache = codex_cache(codex_bin, "codex-flags")) {
    probe.cache_path_ = std::move(cache->path);
    probe.codex_identity_ = std::move(cache->identity);
    if (probe.codex_identity_) {
      auto stored = read_cached(*probe.cache_path_, *probe.codex_identity_, "no_daemon");
      if (stored && stored->is_boolean()) probe.known_ = stored->get<bool>();
    }
  }
  if (!probe.known_) {
    probe.query_.emplace(CapturingChild::start(
        {.program = codex_bin, .args = {"--help"}, .search_path = true, .own_process_group = true}));
  }
  return probe;
}

bool NoDaemonProbe::finish() {
  if (known_) return *known_;
  if (!query_ || !*query_) return false;
  auto output = (*query_)->collect(std::chrono::steady_clock::now() + deadline_);
  if (!output || !*output || !(*output)->status.success()) return false;
  known_ = help_lists_no_daemon((*output)->out);
  if (cache_path_ && codex_identity_) write_cached(*cache_path_, *codex_identity_, "no_daemon", *known_);
  return *known_;
}

Result<std::optional<std::filesystem::path>> write_provider_model_catalog(const std::string& codex_bin,
                                                                          const ProviderProfile& provider,
                                                                          uint16_t port,
                                                                          const std::optional<std::string>& model) {
  std::vector<ListedModel> listed;
  if (provider.needs_relay()) {
    if (auto cached = read_model_list_cache(provider.name, provider.upstream)) listed = std::move(cached->models);
  }
  std::vector<CatalogModel> models = catalog_models(provider, model, listed);
  if (models.empty()) return std::optional<std::filesystem::path>();
  auto path = CatalogJob::start(codex_bin, provider.name, port, std::move(models)).finish();
  if (!path) return propagate(path);
  return std::optional<std::filesystem::path>(std::move(*path));
}

}  // namespace varnel
