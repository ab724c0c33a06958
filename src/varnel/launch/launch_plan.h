#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.h"
#include "codex.h"
#include "defaults.h"
#include "error.h"
#include "listed_model.h"
#include "provider.h"
#include "route_target.h"
#include "settings.h"

namespace varnel {

/// Where a launch's model came from.
enum class ModelSource {
  None,             ///< Codex chooses
  Typed,            ///< this command line (or, for run, VARNEL_MODEL)
  Profile,          ///< the saved profile
  ProviderDefault,  ///< the provider table's default
  ServerFirst,      ///< the first model the local server lists
};

/// Where what is known of the launch's model came from.
enum class FactSource {
  None,         ///< nothing is known of it
  LocalServer,  ///< the server it runs on, asked at this launch
  ModelList,    ///< the provider's model list, as cached
  Table,        ///< the built-in provider table
};

std::string_view to_string(ModelSource source);
std::string_view to_string(FactSource source);

/// What is known of one model.
struct ModelFacts {
  std::optional<uint32_t> context_window;
  bool image_input = false;
  FactSource source = FactSource::None;
  /// Whether `context_window` is what the local server runs the model with, as it said.
  bool runtime_context = false;
};

/// The warning a launch and `doctor` print when a local server runs `model` with less context than
/// Codex needs, with how to give it more there; none when it has enough or nothing is known.
/// The warning for a relay URL that sends the person's key over plain http beyond this machine.
std::optional<std::string> cleartext_relay_warning(std::string_view relay_url);

std::optional<std::string> small_context_warning(const ServerKind* server, const std::string& model,
                                                 const ModelFacts& facts);

/// The settings of one launch, typed; `launch_settings()` describes each.
struct LaunchOptions {
  std::optional<std::string> model;
  /// Where `model` came from: typed or the profile; a default is the plan's to choose.
  ModelSource model_source = ModelSource::None;
  /// Without a model, take the provider's default (a profile's launch) rather than leave the choice
  /// to Codex (run's).
  bool use_default_model = false;
  std::string codex_bin{defaults::codex_bin};
  std::string relay_bin{defaults::relay_bin};
  uint16_t port = defaults::port;
  std::optional<std::string> relay_url;
  ApprovalPolicy approval = default_approval;
  SandboxMode sandbox = default_sandbox;
  bool ask = false;
  bool no_sandbox = false;
  bool no_start_relay = false;
  bool print_codex_command = false;
  /// The window typed on this command line (or VARNEL_CONTEXT_WINDOW), told to Codex as it is.
  std::optional<uint32_t> typed_context_window;
  /// The profile's window, else the default: an upper bound on what Codex is told.
  uint32_t context_window = defaults::context_window;
  std::vector<std::string> codex_args;
  /// Where the relay moves a request the provider fails, and where it sends a long one: each
  /// "NAME" or "NAME:MODEL", as typed or saved.
  std::vector<std::string> fallbacks;
  std::optional<std::string> long_context;
  /// The share of the window past which a request goes to `long_context`.
  std::optional<double> long_context_at;

  bool operator==(const LaunchOptions&) const = default;
};

/// The launch settings of `values` (a launch's settings, already merged with their defaults).
LaunchOptions launch_options(const SettingValues& values, std::vector<std::string> codex_args);

/// How Codex reaches the provider.
enum class RelayRoute {
  Local,     ///< a relay on the port that varnel starts, or finds running
  Expected,  ///< a relay on the port that varnel leaves alone (--no-start-relay)
  Remote,    ///< a relay someone else runs (--relay-url)
  None,      ///< the provider speaks Codex's own API
};

/// Everything a launch does, worked out once from the command line, the profile, the provider
/// table, the environment (read once, when the provider was resolved), the model list or local
/// server and Codex's options. The launch carries it out; `--print-codex-command` prints the
/// command it runs; `doctor` and `models` check and ask what it names.
struct LaunchPlan {
  ProviderProfile provider;
  /// The saved profile launched, which guidance names.
  std::optional<std::string> profile;
  std::optional<std::string> model;
  ModelSource model_source = ModelSource::None;
  ModelFacts facts;
  /// The window Codex is told for the model.
  uint32_t context_window = defaults::context_window;
  RelayRoute route = RelayRoute::Local;
  uint16_t port = defaults::port;
  /// Normalized; for `Remote` alone.
  std::optional<std::string> relay_url;
  /// What a local relay of a provider without a key demands of its callers; never sent upstream.
  std::optional<std::string> caller_token;
  /// The relay's upstreams when it serves several: the launched provider first, then the fallbacks
  /// in order, then the long-context target. Empty when it serves the provider alone.
  std::vector<RouteTarget> routes;
  std::optional<double> long_context_at;
  /// The models of the catalog Codex's picker shows; empty when Codex gets none.
  std::vector<CatalogModel> catalog;
  std::string codex_bin;
  std::string relay_bin;
  SandboxMode sandbox = default_sandbox;
  ApprovalPolicy approval = default_approval;
  std::vector<std::string> codex_args;
  /// Only print the Codex command; no key check, and Codex does not start.
  bool print_only = false;
  /// Progress lines the plan made ("model …", "note: …"), printed as the launch starts.
  std::vector<std::string> notes;
  /// The user's NO_PROXY and no_proxy, as the environment had them when the plan was made.
  std::optional<std::string> user_no_proxy_upper;
  std::optional<std::string> user_no_proxy_lower;

  bool relay_backed() const { return route != RelayRoute::None; }
  bool starts_relay() const { return route == RelayRoute::Local; }
  /// Whether Codex reaches its relay on this machine's loopback.
  bool local_relay() const { return route == RelayRoute::Local || route == RelayRoute::Expected; }
  /// Whether the key must be set before anything starts: a relay varnel starts needs it at once, and
  /// a remote relay refuses a caller without one.
  bool checks_key() const { return (starts_relay() || route == RelayRoute::Remote) && !print_only; }
  /// The bearer Codex and varnel present to the local relay: its token, else the provider's key.
  std::string relay_bearer() const { return caller_token.value_or(provider.key.value_or("")); }
};

/// The window Codex is told: the typed one as it is; otherwise the configured one (the profile's or
/// the default), but never more than the model is known to hold.
uint32_t announced_window(std::optional<uint32_t> typed, uint32_t configured, std::optional<uint32_t> known);

/// How much of the world a plan may ask.
enum class PlanScope {
  Launch,  ///< everything a launch needs: the local server's first model, the caller token
  Check,   ///< as a launch, but a local server that does not answer leaves the model unchosen
};

/// Works out a launch for a resolved provider. Asks a local server for its first model when none is
/// named, and for what it knows of the model; reads the cached model list; makes the caller token.
Result<LaunchPlan> plan_launch(ProviderProfile provider, LaunchOptions options,
                               const std::optional<std::string>& profile = {}, PlanScope scope = PlanScope::Launch);

/// The Codex command a plan runs. `codex_path` is the executable found, `no_daemon` whether it takes
/// `--no-daemon`, `catalog` the catalog file written for it.
CodexCommand codex_command(const LaunchPlan& plan, std::string codex_path, bool no_daemon,
                           const std::optional<std::string>& catalog);

}  // namespace varnel
