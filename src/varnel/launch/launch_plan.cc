#include "launch_plan.h"

#include <algorithm>
#include <iterator>

#include "loopback.h"
#include "local_server.h"
#include "model_list.h"
#include "net.h"
#include "proxy.h"
#include "relay.h"
#include "state_dir.h"
#include "text.h"
#include "toml_value.h"

namespace varnel {

namespace {

constexpr std::string_view provider_id = "varnel";
constexpr std::string_view relay_token_env = "VARNEL_RELAY_TOKEN";

RelayRoute route_of(const ProviderProfile& provider, const LaunchOptions& options) {
  if (options.relay_url) return RelayRoute::Remote;
  if (!provider.needs_relay()) return RelayRoute::None;
  if (options.no_start_relay) return RelayRoute::Expected;
  return RelayRoute::Local;
}

// What the server says of the launch's model, merged into the listed models the rest reads; true
// when it said anything.
bool ask_server_details(const ProviderProfile& provider, const std::string& model, std::vector<ListedModel>& listed) {
  auto known = std::ranges::find(listed, model, &ListedModel::id);
  std::vector<ListedModel> one{known != listed.end() ? *known : ListedModel{.id = model}};
  const ListedModel before = one.front();
  add_server_details(provider, one, local_list_deadline);
  if (one.front() == before) return false;
  if (known != listed.end()) {
    *known = std::move(one.front());
  } else {
    listed.push_back(std::move(one.front()));
  }
  return true;
}

bool names_targets(const LaunchOptions& options) {
  return !options.fallbacks.empty() || options.long_context || options.long_context_at;
}

// Whether the launch can take --fallback and --long-context at all, asked before any key is.
Result<> check_route_options(const LaunchPlan& plan, const ProviderProfile& provider, const LaunchOptions& options) {
  if (!names_targets(options)) return {};
  if (options.long_context_at && !options.long_context) {
    return fail_kind(ErrorKind::Usage, "--long-context-at needs --long-context, the upstream that takes the longer requests");
  }
  if (plan.route == RelayRoute::Remote) {
    return fail_kind(ErrorKind::Usage,
                     "--fallback and --long-context are for the relay varnel starts; a remote relay (--relay-url) "
                     "keeps its own upstreams");
  }
  if (plan.route == RelayRoute::None) {
    return fail_kind(ErrorKind::Usage, "{} is reached without the relay; --fallback and --long-context need one",
                     provider.name);
  }
  return {};
}

// The name the launched provider goes by among the relay's upstreams.
std::string primary_name(const LaunchPlan& plan, const ProviderProfile& provider) {
  return plan.profile.value_or(provider.name);
}

ModelFacts facts_of(const ProviderProfile& provider, const std::string& model, const std::vector<ListedModel>& listed,
                    bool from_server) {
  for (const KnownModel& known : merge_models(provider_models(provider.name), listed)) {
    if (known.id != model) continue;
    FactSource source = from_server                              ? FactSource::LocalServer
                        : known.listed && known.context_window   ? FactSource::ModelList
                        : known.in_table                         ? FactSource::Table
                        : known.listed                           ? FactSource::ModelList
                                                                 : FactSource::None;
    return ModelFacts{known.context_window, known.image_input, source};
  }
  return {};
}

}  // namespace

std::string_view to_string(ModelSource source) {
  switch (source) {
    case ModelSource::None: return "none";
    case ModelSource::Typed: return "typed";
    case ModelSource::Profile: return "profile";
    case ModelSource::ProviderDefault: return "provider default";
    case ModelSource::ServerFirst: return "server's first";
  }
  return "none";
}

std::string_view to_string(FactSource source) {
  switch (source) {
    case FactSource::None: return "unknown";
    case FactSource::LocalServer: return "local server";
    case FactSource::ModelList: return "model list";
    case FactSource::Table: return "table";
  }
  return "unknown";
}

LaunchOptions launch_options(const SettingValues& values, std::vector<std::string> codex_args) {
  auto approval = values.text(SettingId::approval);
  auto sandbox = values.text(SettingId::sandbox);
  auto model = values.text(SettingId::model);
  return LaunchOptions{
      .model = model,
      .model_source = !model                              ? ModelSource::None
                      : values.is_typed(SettingId::model) ? ModelSource::Typed
                                                          : ModelSource::Profile,
      .codex_bin = values.text(SettingId::codex_bin).value_or(std::string(defaults::codex_bin)),
      .relay_bin = values.text(SettingId::relay_bin).value_or(std::string(defaults::relay_bin)),
      .port = values.port(SettingId::port).value_or(defaults::port),
      .relay_url = values.text(SettingId::relay_url),
      .approval = approval ? *parse_approval_policy(*approval) : default_approval,
      .sandbox = sandbox ? *parse_sandbox_mode(*sandbox) : default_sandbox,
      .ask = values.flag(SettingId::ask),
      .no_sandbox = values.flag(SettingId::no_sandbox),
      .no_start_relay = values.flag(SettingId::no_start_relay),
      .print_codex_command = values.flag(SettingId::print_codex_command),
      .typed_context_window = values.is_typed(SettingId::context_window) ? values.count(SettingId::context_window)
                                                                          : std::nullopt,
      .context_window = values.count(SettingId::context_window).value_or(defaults::context_window),
      .codex_args = std::move(codex_args),
      .fallbacks = values.list(SettingId::fallbacks),
      .long_context = values.text(SettingId::long_context),
      .long_context_at = values.text(SettingId::long_context_at)
                             ? std::optional<double>(*parse_share(*values.text(SettingId::long_context_at)))
                             : std::nullopt,
  };
}

std::optional<std::string> cleartext_relay_warning(std::string_view relay_url) {
  constexpr std::string_view scheme = "http://";
  if (!relay_url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = relay_url.substr(scheme.size());
  auto authority = split_authority(rest.substr(0, std::min(rest.find('/'), rest.size())));
  if (authority && is_loopback_host(authority->host)) return std::nullopt;
  return fmt::format("warning: the relay at {} is reached over plain http: your key crosses the network in the clear; "
                     "use https:// unless the network is your own",
                     relay_url);
}

std::optional<std::string> small_context_warning(const ServerKind* server, const std::string& model,
                                                 const ModelFacts& facts) {
  // The trained length bounds what the server runs with, so a small one warns as well.
  if (!server || !facts.context_window || *facts.context_window >= least_useful_context) return std::nullopt;
  return fmt::format("warning: {} runs {} with a context of {} tokens, under the {} Codex needs; raise it with {}",
                     server->title, terminal_text(model), *facts.context_window, least_useful_context,
                     server->raise_context);
}

uint32_t announced_window(std::optional<uint32_t> typed, uint32_t configured, std::optional<uint32_t> known) {
  if (typed) return *typed;
  return known ? std::min(configured, *known) : configured;
}

Result<LaunchPlan> plan_launch(ProviderProfile provider, LaunchOptions options, const std::optional<std::string>& profile,
                               PlanScope scope) {
  LaunchPlan plan{
      .profile = profile,
      .model = std::move(options.model),
      .model_source = options.model_source,
      .route = route_of(provider, options),
      .port = options.port,
      .codex_bin = std::move(options.codex_bin),
      .relay_bin = std::move(options.relay_bin),
      .sandbox = options.sandbox,
      .approval = options.approval,
      .codex_args = std::move(options.codex_args),
      .print_only = options.print_codex_command,
      .user_no_proxy_upper = get_env("NO_PROXY"),
      .user_no_proxy_lower = get_env("no_proxy"),
  };
  if (options.no_sandbox) {
    plan.sandbox = SandboxMode::DangerFullAccess;
    plan.approval = ApprovalPolicy::Never;
  } else if (options.ask) {
    plan.approval = ApprovalPolicy::OnRequest;
  }
  if (options.relay_url) {
    auto normalized = normalize_relay_base_url(*options.relay_url);
    if (!normalized) return propagate(normalized);
    plan.relay_url = std::move(*normalized);
    if (auto warning = cleartext_relay_warning(*plan.relay_url)) plan.notes.push_back(*warning);
  }

  if (auto checked = check_route_options(plan, provider, options); !checked) return propagate(checked);
  // Without its key the relay would start, and Codex open, only for the first prompt to fail.
  if (scope == PlanScope::Launch && plan.checks_key()) {
    if (auto key = provider.check_key(profile); !key) return std::unexpected(std::move(key.error()));
  }
  std::vector<RouteTarget> targets;
  if (names_targets(options)) {
    auto resolved = resolve_route_targets(TargetRequest{.fallbacks = options.fallbacks,
                                                        .long_context = options.long_context,
                                                        .check_keys = scope == PlanScope::Launch && plan.checks_key()},
                                          {primary_name(plan, provider)});
    if (!resolved) return propagate(resolved);
    targets = std::move(*resolved);
  }

  if (!plan.model && options.use_default_model) {
    if (auto fallback = default_model(provider.name)) {
      plan.model = std::string(*fallback);
      plan.model_source = ModelSource::ProviderDefault;
    }
  }

  const ServerKind* server = plan.starts_relay() ? provider.server : nullptr;
  if (server) {
    if (!probe_url(provider.upstream)) {
      if (scope == PlanScope::Launch) {
        return fail_kind(ErrorKind::NotAnswering, "no server answers at {}; start it with `{}`", provider.upstream,
                         server->start);
      }
      server = nullptr;
    }
  }
  // The server knows which models it has; its first is the one to use when none is named.
  if (server && !plan.model) {
    auto first = first_server_model(provider);
    if (first) {
      plan.notes.push_back(fmt::format("model     {} (the first {} lists)", terminal_text(*first), server->title));
      plan.model = std::move(*first);
      plan.model_source = ModelSource::ServerFirst;
    } else if (scope == PlanScope::Launch) {
      return propagate(first);
    }
  }

  std::vector<ListedModel> listed;
  if (plan.relay_backed() && provider.needs_relay()) {
    if (auto cached = read_model_list_cache(provider.name, provider.upstream)) listed = std::move(cached->models);
  }
  bool from_server = server && plan.model && ask_server_details(provider, *plan.model, listed);
  if (plan.model) {
    plan.facts = facts_of(provider, *plan.model, listed, from_server);
    auto said = std::ranges::find(listed, *plan.model, &ListedModel::id);
    plan.facts.runtime_context = said != listed.end() && said->runtime_context &&
                                 said->context_window == plan.facts.context_window;
    // Codex's instructions and tools alone fill a small context; the launch goes on regardless.
    if (auto warning = small_context_warning(provider.server, *plan.model, plan.facts)) plan.notes.push_back(*warning);
  }
  plan.context_window = announced_window(options.typed_context_window, options.context_window, plan.facts.context_window);

  if (!targets.empty()) {
    std::string primary = primary_name(plan, provider);
    plan.routes.push_back(RouteTarget{.name = primary, .typed = primary, .provider = provider, .model = plan.model,
                                      .listed = listed});
    std::ranges::move(targets, std::back_inserter(plan.routes));
  }
  std::optional<uint32_t> long_window;
  if (options.long_context && options.long_context_at && !plan.routes.empty()) {
    const RouteTarget& target = plan.routes.back();
    long_window = facts_of(target.provider, *target.model, target.listed, false)
                      .context_window.value_or(defaults::context_window);
    // Codex compacts at the window it is told; the relay moves the request before that.
    if (!options.typed_context_window) plan.context_window = std::max(plan.context_window, *long_window);
    plan.long_context_at = options.long_context_at;
  }
  if (!plan.routes.empty()) {
    plan.catalog = route_catalog_models(plan.routes, long_window);
  } else if (plan.relay_backed()) {
    plan.catalog = catalog_models(provider, plan.model, listed);
  }

  // A server that wants no key still gets a relay that only this user's launches can use, and so
  // does a relay with several upstreams, which holds more keys than Codex could present.
  // A check goes on without it: the state directory's own check says why it cannot be had.
  if (plan.route != RelayRoute::Remote) {
    auto token = plan.routes.empty() ? caller_token_for(provider) : Result<std::optional<std::string>>(relay_token());
    if (token) {
      plan.caller_token = std::move(*token);
    } else if (scope == PlanScope::Launch) {
      return propagate(token);
    }
  }
  plan.provider = std::move(provider);
  return plan;
}

CodexCommand codex_command(const LaunchPlan& plan, std::string codex_path, bool no_daemon,
                           const std::optional<std::string>& catalog) {
  CodexCommand command;
  auto& argv = command.argv;
  argv.push_back(std::move(codex_path));
  // Codex's shared background server cannot take -c overrides; without this flag every session
  // says so in its status line. It goes first, ahead of any subcommand among the user's arguments.
  if (no_daemon && std::ranges::find(plan.codex_args, "--no-daemon") == plan.codex_args.end()) {
    argv.emplace_back("--no-daemon");
  }

  const ProviderProfile& provider = plan.provider;
  if (plan.relay_backed()) {
    // A remote relay's key variable is the person's key for it (resolved as such), never a provider's.
    std::string key_env = provider.api_key_env;
    if (plan.caller_token && plan.route != RelayRoute::Remote) {
      key_env = relay_token_env;
      command.env.emplace_back(relay_token_env, *plan.caller_token);
      command.env.emplace_back("OPENAI_API_KEY", *plan.caller_token);
    } else if (provider.key && !provider.key->empty()) {
      command.env.emplace_back(provider.api_key_env, *provider.key);
      command.env.emplace_back("OPENAI_API_KEY", *provider.key);
    }
    std::string base_url = plan.relay_url.value_or(fmt::format("http://127.0.0.1:{}/v1", plan.port));
    push_config(argv, "model_provider", toml_value::string(provider_id));
    push_config(argv, "model_providers.varnel.name", toml_value::string(fmt::format("varnel ({})", provider.name)));
    push_config(argv, "model_providers.varnel.base_url", toml_value::string(base_url));
    push_config(argv, "model_providers.varnel.wire_api", toml_value::string("responses"));
    push_config(argv, "model_providers.varnel.env_key", toml_value::string(key_env));
    if (catalog) push_config(argv, "model_catalog_json", toml_value::string(*catalog));
    // A proxy in the user's environment would otherwise receive Codex's requests for the relay, and
    // the key with them; the user's own entries stay for everything else Codex reaches.
    if (plan.local_relay()) {
      const auto& upper = plan.user_no_proxy_upper;
      const auto& lower = plan.user_no_proxy_lower;
      command.env.emplace_back("NO_PROXY", no_proxy_with_loopback(upper.value_or(lower.value_or(""))));
      command.env.emplace_back("no_proxy", no_proxy_with_loopback(lower.value_or(upper.value_or(""))));
    }
  }

  if (plan.model) {
    // A server's id may start with a dash, which Codex would read as an option of its own.
    if (plan.model->starts_with('-')) {
      argv.push_back("--model=" + *plan.model);
    } else {
      argv.emplace_back("-m");
      argv.push_back(*plan.model);
    }
    // Codex rejects per-model `model_properties` keys, and its -c keys cannot address a model id
    // with a dot, so the window is announced for the selected model as a whole.
    push_config(argv, "model_context_window", fmt::format("{}", plan.context_window));
  }

  if (plan.sandbox == SandboxMode::DangerFullAccess) {
    argv.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    push_config(argv, "approval_policy", toml_value::string(to_string(plan.approval)));
    argv.emplace_back("-s");
    argv.emplace_back(to_string(plan.sandbox));
  }

  argv.insert(argv.end(), plan.codex_args.begin(), plan.codex_args.end());
  return command;
}

}  // namespace varnel
