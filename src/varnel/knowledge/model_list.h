#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "listed_model.h"
#include "provider.h"
#include "usage.h"

namespace varnel {

/// The models of a `GET /models` answer, in the provider's order. Providers add their own fields to
/// OpenAI's `{"data":[{"id":...}]}`; those that tell a context window, image input or prices are
/// read.
Result<std::vector<ListedModel>> parse_model_list(std::string_view text);

/// What is known of one model, from the provider's list and the built-in table.
struct KnownModel {
  std::string id;
  std::string display_name;
  std::string description;
  std::optional<uint32_t> context_window;
  bool image_input = false;
  bool in_table = false;
  bool listed = false;

  bool operator==(const KnownModel&) const = default;
};

/// The table's models first, in its order, then the listed ones it lacks, in the list's order.
/// Each capability comes from the list where it says it, else from the table.
std::vector<KnownModel> merge_models(std::span<const ProviderModel> table, const std::vector<ListedModel>& listed);

/// A provider's list as the state directory keeps it.
struct CachedModelList {
  std::chrono::system_clock::time_point fetched_at;
  std::vector<ListedModel> models;
};

/// A cached list older than this is fetched again, after the launch it serves.
inline constexpr std::chrono::hours model_list_max_age{24};

bool is_fresh(const CachedModelList& cache, std::chrono::system_clock::time_point now);

/// Where the list of `provider` at `upstream` is kept; named after both, never after a key.
Result<std::filesystem::path> model_list_cache_file(std::string_view provider, std::string_view upstream);

/// The cached list; nothing when there is none or it cannot be read (the cache only spares a request).
std::optional<CachedModelList> read_model_list_cache(std::string_view provider, std::string_view upstream);

/// Replaces the cached list, readable by the user alone.
Result<> write_model_list_cache(std::string_view provider, std::string_view upstream, const CachedModelList& cache);

/// The document a cache file holds.
std::string model_list_cache_text(std::string_view provider, std::string_view upstream, const CachedModelList& cache);
std::optional<CachedModelList> parse_model_list_cache(std::string_view text);

/// The prices of every cached list in `state_dir`, by the host of the list's upstream (as the relay
/// records it) and model id: what `varnel usage` prices a model with before the profile's own.
ListedPrices cached_listed_prices(const std::filesystem::path& state_dir);

/// "openrouter.ai" for "https://OpenRouter.ai:443/api/v1": lowercase, without port or brackets.
std::string upstream_host(std::string_view url);

}  // namespace varnel
