#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"
#include "model_list.h"
#include "process.h"
#include "provider.h"
#include "route_target.h"

namespace varnel {

/// One entry of a generated model catalog.
struct CatalogModel {
  std::string slug;
  std::string display_name;
  std::string description;
  uint32_t context_window;
  bool image_input = false;
};

/// How long the launch waits for `codex debug models --bundled` once it needs the answer.
inline constexpr std::chrono::milliseconds catalog_query_deadline{20000};

/// How many of the models only the provider's list names go into a catalog: each costs a copy of
/// Codex's model template, and a picker shows no more.
inline constexpr size_t catalog_listed_cap = 200;

/// The models a launch's catalog lists: the provider's table, then the `listed` models (the provider's
/// own list, as cached) that the table lacks, the first `catalog_listed_cap` of them and the launch's
/// model among them wherever it is listed, then the launch's model when neither has it. Each takes
/// its context window and image input from the list where it says them, else from the table, else
/// the defaults (text only, 128000). Empty for a provider Codex reaches without the relay, and for a provider without a table or a list
/// when no model is given.
std::vector<CatalogModel> catalog_models(const ProviderProfile& provider, const std::optional<std::string>& model,
                                         const std::vector<ListedModel>& listed = {});

/// The catalog of a relay with several upstreams: each route's models as `catalog_models` gives them,
/// the launched provider's (the first route's) first. An id that two routes list stays once, under
/// the first. `primary_window`, when set, is the least window the launched provider's models get: a
/// long-context upstream's, so that Codex does not compact before the relay moves the request there.
std::vector<CatalogModel> route_catalog_models(std::span<const RouteTarget> routes,
                                               std::optional<uint32_t> primary_window = std::nullopt);

/// A provider's catalog in the making. Started before the relay comes up and finished after it, so
/// that the Codex query it may need runs meanwhile.
class CatalogJob {
 public:
  /// Takes Codex's template from the state directory's cache when that Codex executable is
  /// unchanged, else starts the query; the catalog will list `models`.
  static CatalogJob start(const std::string& codex_bin, std::string_view provider_name, uint16_t port,
                          std::vector<CatalogModel> models,
                          std::chrono::milliseconds deadline = catalog_query_deadline);

  /// Waits for the query, at most `deadline`, caches its template, and writes the catalog file.
  Result<std::filesystem::path> finish();

 private:
  CatalogJob() = default;

  std::string provider_name_;
  uint16_t port_ = 0;
  std::vector<CatalogModel> models_;
  std::chrono::milliseconds deadline_{};
  std::string codex_bin_;
  std::optional<std::filesystem::path> cache_path_;
  std::optional<std::string> codex_identity_;  ///< the cache key, as JSON text
  std::shared_ptr<const nlohmann::json> cached_template_;  ///< set on a cache hit
  std::optional<Result<CapturingChild>> query_;
};

/// How long a launch waits for `codex --help` when it has not yet learnt what that Codex accepts.
inline constexpr std::chrono::milliseconds codex_help_deadline{10000};

/// Whether a Codex executable takes `--no-daemon`, which spares a session with `-c` overrides the
/// warning that they need embedded mode. Learnt from its `--help` once per installed Codex and kept
/// in the state directory beside the catalog template.
class NoDaemonProbe {
 public:
  /// Takes the answer from the cache when that Codex executable is unchanged, else starts `--help`.
  static NoDaemonProbe start(const std::string& codex_bin, std::chrono::milliseconds deadline = codex_help_deadline);

  /// Whether to pass `--no-daemon`: false when the help cannot be had, which is not cached.
  bool finish();

 private:
  NoDaemonProbe() = default;

  std::optional<bool> known_;
  std::optional<std::filesystem::path> cache_path_;
  std::optional<std::string> codex_identity_;
  std::chrono::milliseconds deadline_{};
  std::optional<Result<CapturingChild>> query_;
};

/// Whether a Codex `--help` text lists `--no-daemon` among its options.
bool help_lists_no_daemon(std::string_view help);

/// Writes the launch's catalog to "models-{provider}-{port}.json" in the state directory, the models
/// stamped on Codex's own first bundled model. No path when the launch gets no catalog.
Result<std::optional<std::filesystem::path>> write_provider_model_catalog(
    const std::string& codex_bin, const ProviderProfile& provider, uint16_t port,
    const std::optional<std::string>& model);

/// The first element of "models" in Codex's bundled catalog text, whatever its type; the whole text
/// must be one JSON value.
Result<nlohmann::json> bundled_model_template(std::string_view catalog_text);

/// A catalog document as the file holds it: pretty JSON with a two-space indent, object members in
/// byte order of their keys, non-ASCII text as it is, no newline at the end.
std::string catalog_text(const nlohmann::json& document);

Result<nlohmann::json> catalog_entry_from_template(const nlohmann::json& model_template,
                                                   const CatalogModel& model, size_t position);

/// The catalog path for a provider and port; creates the state directory.
Result<std::filesystem::path> model_catalog_file(std::string_view provider_name, uint16_t port);

}  // namespace varnel
