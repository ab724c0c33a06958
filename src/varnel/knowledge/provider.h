#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "server_kind.h"

namespace varnel {

/// One recommended model of a built-in provider.
struct ProviderModel {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  uint32_t context_window;
  /// The provider documents image input for it.
  bool image_input = false;
};

/// One row of the provider table: a built-in provider. Everything that lists or tells providers apart
/// (`varnel providers`, the --provider help, the completions, whether a launch needs the relay) reads
/// these rows, so a new provider is one row.
struct ProviderEntry {
  std::string_view name;
  std::string_view upstream;
  std::string_view api_key_env;
  /// Recommended models, first the default.
  std::span<const ProviderModel> models;
  /// The default model of a provider without a model list of ours.
  std::string_view default_model;
  /// Whether Codex reaches the provider through the relay; false for an upstream that speaks
  /// Codex's own Responses API.
  bool needs_relay = true;
  /// For a server the user runs on their own machine, its kind. Such a server wants no key unless
  /// one is named (or, for vLLM, set).
  const ServerKind* server = nullptr;
  /// The relay's quirk set for this provider (`brellix --quirks`), where its host alone does not
  /// tell it; empty when the host does.
  std::string_view quirks = {};
  /// Codex reaches it only through a profile that names an upstream and a key variable.
  bool needs_upstream = false;
};

/// The provider a profile of another name stands for: its upstream and key variable are the
/// profile's own.
inline constexpr std::string_view custom_provider = "custom";

/// The built-in providers, in the order `varnel providers` lists them.
std::span<const ProviderEntry> provider_table();

/// The names of the provider table, in its order.
std::vector<std::string_view> builtin_provider_names();

struct ProviderDefaults {
  std::string_view upstream;
  std::string_view api_key_env;
};

/// Surrounding white space trimmed, ASCII letters lowered.
std::string normalize_provider_name(std::string_view name);

/// The default upstream and key variable of an already normalized built-in name.
Result<ProviderDefaults> provider_defaults(std::string_view normalized_name);

/// The provider's recommended models, first the default; empty outside the provider table.
std::span<const ProviderModel> provider_models(std::string_view name);

bool is_builtin_provider(std::string_view name);

/// The row of a built-in provider (any case, surrounding blanks ignored); none for another name.
const ProviderEntry* find_provider(std::string_view name);

/// For a model server the user runs on their own machine (Ollama, LM Studio, llama.cpp, vLLM), the
/// command that starts it; absent for a hosted provider.
std::optional<std::string_view> server_start_command(std::string_view name);

/// The kind of local server a provider's row names; none for a hosted provider.
const ServerKind* provider_server(std::string_view name);

/// The model a launch takes when none is named: the first of the provider's table, else its row's
/// default; none for a provider without either (a local server's first model is asked at launch).
std::optional<std::string_view> default_model(std::string_view name);

/// The provider selection given on a command line or copied from a profile.
struct ProviderArgs {
  std::string provider;
  std::optional<std::string> upstream;
  std::optional<std::string> api_key_env;
  std::optional<std::string> api_key;
  /// Codex reaches the provider through a relay someone else runs (--relay-url): the key is the
  /// person's key for that relay, never the provider's, and is required.
  bool remote_relay = false;
};

/// The variable a remote relay's key is read from when no other is named.
inline constexpr std::string_view remote_relay_key_env = "VARNEL_RELAY_API_KEY";

/// Where a launch's key stands, read once when the provider is resolved.
enum class KeyState { Present, Given, GivenEmpty, NoVariable, Unset, Empty, NotUtf8 };

/// A provider with everything a launch needs to reach it. The key variable is read once, here;
/// nothing after resolution reads the environment for it again.
struct ProviderProfile {
  std::string name;
  std::string upstream;
  std::string api_key_env;
  /// The key given by --api-key (or VARNEL_API_KEY), which takes the variable's place.
  std::optional<std::string> api_key;
  /// Whether the upstream cannot be reached without a key: false for a local server, unless a key
  /// variable was named for it.
  bool key_required = true;
  /// Whether Codex reaches this provider through a relay (a remote one given by --relay-url aside);
  /// false for an upstream that speaks Codex's own Responses API.
  bool relay = true;
  /// The local server the upstream is, when the row names one or the server said so.
  const ServerKind* server = nullptr;
  /// The relay's quirk set, when the row names one.
  std::string quirks;
  /// The key's value as resolution found it: the given one, else the variable's when set, not empty
  /// and valid UTF-8.
  std::optional<std::string> key;
  KeyState key_state = KeyState::NoVariable;

  /// Resolves a row and the command line's choices; reads the key variable from `env`.
  static Result<ProviderProfile> resolve(const ProviderArgs& args);

  bool needs_relay() const { return relay; }

  /// The key to present: the given one, else the variable's value; nothing when neither is usable.
  std::optional<std::string> api_key_value() const { return key; }

  /// Fails, saying how to fix it, when a required key is unset, empty or not UTF-8. `profile` names the
  /// saved profile a fix would configure; without one the fix is an option of the command line.
  Result<> check_key(const std::optional<std::string>& profile) const;
};

}  // namespace varnel
