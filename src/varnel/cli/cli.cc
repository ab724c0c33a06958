#include "cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "config.h"
#include "defaults.h"
#include "profile.h"
#include "relay.h"
#include "settings.h"
#include "text.h"

namespace varnel {

namespace {

// The port of the examples is the default one.
constexpr std::string_view long_help_format =
    "varnel launches Codex CLI through brellix for OpenAI-compatible providers.\n"
    "\n"
    "Interfaces:\n"
    "  varnel run --provider deepseek --model deepseek-v4-pro\n"
    "      Fully explicit, script-friendly launch.\n"
    "\n"
    "  varnel deepseek\n"
    "  varnel deepseek --model deepseek-v4-pro\n"
    "      Human-friendly profile launch. Built-in provider names create profiles on first use.\n"
    "\n"
    "  varnel deepseek config --model deepseek-v4-pro --port 4555\n"
    "  varnel deepseek show\n"
    "  varnel deepseek status\n"
    "  varnel deepseek stop\n"
    "  varnel deepseek restart\n"
    "      Profile management commands.\n"
    "\n"
    "Providers:\n"
    "  varnel providers\n"
    "      Show built-in providers and default models.\n"
    "  varnel ollama --model qwen3-coder\n"
    "      Model servers on this machine (ollama, lmstudio, llamacpp, vllm) need no key; --upstream moves them.\n"
    "  varnel models deepseek [--json] [--refresh]\n"
    "      List the provider's own models with their context windows and image input.\n"
    "      \"models\" is a command: a saved profile named \"models\" can no longer be launched by that name.\n"
    "\n"
    "Relay:\n"
    "  varnel relay status --port {0}\n"
    "  varnel relay stop --port {0}\n"
    "  varnel relay-config --provider openrouter\n"
    "      Inspect, stop, or print relay configuration.\n"
    "\n"
    "Diagnostics:\n"
    "  varnel doctor\n"
    "  varnel doctor deepseek\n"
    "  varnel doctor --provider custom --upstream https://llm.example.com/v1 --api-key-env EXAMPLE_API_KEY -m "
    "vendor/model\n"
    "      Check Codex, the API key, the state directory, the relay and a real round trip to the upstream.\n"
    "      \"doctor\" is a command: a saved profile named \"doctor\" can no longer be launched by that name.\n"
    "\n"
    "Usage records:\n"
    "  varnel usage\n"
    "  varnel usage --by model --since 30d deepseek\n"
    "  varnel usage --all --by session --json\n"
    "  varnel usage --chart --cost --since 30d\n"
    "      What the relays recorded: requests, tokens, failures and, with prices set\n"
    "      (varnel deepseek config --price-input 0.27 --price-output 1.10), the cost.\n"
    "      \"usage\" is a command: a saved profile named \"usage\" can no longer be launched by that name.\n"
    "\n"
    "Codex integration:\n"
    "  varnel injects per-run Codex config with -c and leaves ~/.codex/config.toml untouched.\n"
    "  Relay-backed providers also get a temporary model_catalog_json so Codex's /model picker lists "
    "provider-specific models.\n"
    "\n"
    "Requirements:\n"
    "  codex must be installed and available on PATH. brellix must be installed for local relay launches, or "
    "pass --relay-url for an existing remote relay.";


args::Command run_command() {
  args::Command run{.name = "run", .about = "Fully explicit launch path"};
  run.options = setting_options(for_run);
  run.trailing = args::Trailing{"CODEX_ARGS", "Extra arguments appended to the codex invocation"};
  return run;
}

// The settings of `run` that the checks need, with run's variables and defaults. Without them
// (`as_for_run` false) a second reading of the same words tells what was typed.
args::Command doctor_command(bool as_for_run) {
  static const std::string about = "Check " + doctor_checks_summary();
  args::Command doctor{.name = "doctor", .about = about, .use_env = as_for_run};
  doctor.options = setting_options(for_doctor);
  if (!as_for_run) {
    for (auto& option : doctor.options) option.default_value.reset();
  }
  doctor.trailing = args::Trailing{
      "PROFILE", "Saved profile to check (options override its values); without one, the options, else the default "
                 "profile", true};
  return doctor;
}

// `doctor`'s settings, plus how to print and whether to skip the cache.
args::Command models_command(bool as_for_run) {
  args::Command models = doctor_command(as_for_run);
  models.name = "models";
  models.about = "List the provider's models: context window, image input, and whether the built-in table has them";
  models.options.push_back({.id = "json", .long_name = "json", .help = "Print the list as JSON"});
  models.options.push_back(
      {.id = "refresh", .long_name = "refresh", .help = "Ask the provider even when the cached list is fresh"});
  models.trailing = args::Trailing{
      "PROFILE", "Saved profile whose provider to list (options override its values); without one, the options, "
                 "else the default profile", true};
  return models;
}

Result<> check_grouping(std::string_view text) {
  auto parsed = parse_usage_grouping(text);
  if (!parsed) return propagate(parsed);
  return {};
}

args::Command usage_command() {
  args::Command usage{.name = "usage",
                      .about = "Show requests, tokens, failures and cost from the relays' usage records",
                      .use_env = false};
  usage.options = {
      {.id = "all", .long_name = "all", .help = "Every relay port with records in the state directory"},
      {.id = "by", .long_name = "by", .value_name = "GROUPING", .help = "day, model, session or port",
       .default_value = "day", .check = check_grouping},
      {.id = "since", .long_name = "since", .value_name = "SINCE",
       .help = "A date (2026-12-01) or a span back from now (7d, 24h)", .default_value = "7d"},
      {.id = "json", .long_name = "json", .help = "Print the rows as JSON"},
      {.id = "chart", .long_name = "chart", .help = "Draw a bar a day, as wide as the terminal"},
      {.id = "cost", .long_name = "cost", .help = "With --chart, bars of the cost instead of the tokens"},
  };
  usage.trailing = args::Trailing{"PROFILE", "Profile whose relay port to read, or whose team relay to ask (default: the default profile)", true};
  return usage;
}

// `words` are those after "usage".
std::variant<Command, args::Exit> read_usage(const args::Matches& matches, std::span<const std::string>) {
  UsageArgs usage{.all = matches.flag("all"),
                  .grouping = *parse_usage_grouping(*matches.value("by")),
                  .since = *matches.value("since"),
                  .json = matches.flag("json"),
                  .chart = matches.flag("chart"),
                  .measure = matches.flag("cost") ? ChartMeasure::Cost : ChartMeasure::Tokens};
  if (!matches.trailing.empty()) usage.profile = matches.trailing.front();
  auto refuse = [](std::string_view why) {
    return args::Exit{fmt::format("error: {}\n\nUsage: varnel usage [OPTIONS] [PROFILE]\n\nFor more information, try "
                                  "'--help'.\n",
                                  why),
                      2, true};
  };
  if (usage.all && usage.profile) return refuse("--all reads every port; it takes no profile");
  if (usage.chart && usage.json) return refuse("--chart draws bars; --json prints the rows");
  if (usage.chart && usage.grouping != UsageGrouping::Day) return refuse("--chart draws a bar a day; it takes no --by");
  if (matches.flag("cost") && !usage.chart) return refuse("--cost says what --chart draws; give --chart too");
  return command::Usage{std::move(usage)};
}

ProviderArgs provider_args(const SettingValues& values) {
  return ProviderArgs{
      .provider = values.text(SettingId::provider).value_or(std::string(defaults::provider)),
      .upstream = values.text(SettingId::upstream),
      .api_key_env = values.text(SettingId::api_key_env),
      .api_key = values.text(SettingId::api_key),
      .remote_relay = values.text(SettingId::relay_url).has_value(),
  };
}

void print_no_default_profile() {
  fmt::print(
      "No default profile is configured.\n"
      "\n"
      "Start with a built-in provider:\n"
      "  export DEEPSEEK_API_KEY=...\n"
      "  varnel deepseek\n"
      "\n"
      "Or configure a custom profile:\n"
      "  varnel work-llm config --provider custom --upstream {} --api-key-env EXAMPLE_API_KEY --model vendor/model\n"
      "  varnel work-llm\n"
      "\n"
      "Useful discovery commands:\n"
      "  varnel providers\n"
      "  varnel profiles\n"
      "  varnel --help\n",
      example_upstream);
}

Result<> list_profiles() {
  auto config = ConfigFile::load();
  if (!config) return propagate(config);
  for (const auto& [name, profile] : config->profiles) {
    bool is_default = config->default_profile == name;
    fmt::print("{} {}\tprovider={}\tmodel={}\n", is_default ? "*" : " ", name, profile.provider,
               profile.model.value_or("(unset)"));
  }
  return {};
}

void list_providers() {
  for (const ProviderEntry& row : provider_table()) {
    if (row.needs_upstream) {
      fmt::print("{}\tconfigure with --upstream and --api-key-env\n", row.name);
    } else if (row.server) {
      fmt::print("{}\tlocal server at {}, started with `{}`; no key\n", row.name, row.upstream, row.server->start);
    } else {
      fmt::print("{}\tdefault_model={}\n", row.name, default_model(row.name).value_or("(none)"));
    }
  }
}


// The doctor's settings, as run would take them and as typed; `words` are those after "doctor".
DoctorArgs doctor_args(const args::Matches& matches, const args::Command& untyped, std::span<const std::string> words) {
  DoctorArgs doctor{.run_like = SettingValues::from(matches, for_doctor)};
  if (!matches.trailing.empty()) doctor.profile = matches.trailing.front();
  // The same words parsed once already, now without variables: this cannot fail.
  auto typed = args::parse(untyped, "varnel", words);
  if (auto* given = std::get_if<args::Matches>(&typed)) doctor.typed = SettingValues::from(*given, for_doctor);
  return doctor;
}

std::variant<Command, args::Exit> read_doctor(const args::Matches& matches, std::span<const std::string> words) {
  return command::Doctor{doctor_args(matches, doctor_command(false), words)};
}

std::variant<Command, args::Exit> read_models(const args::Matches& matches, std::span<const std::string> words) {
  return command::Models{ModelsArgs{.target = doctor_args(matches, models_command(false), words),
                                    .json = matches.flag("json"),
                                    .refresh = matches.flag("refresh")}};
}

std::variant<Command, args::Exit> read_run(const args::Matches& matches, std::span<const std::string>) {
  auto values = SettingValues::from(matches, for_run);
  return command::Run{std::make_unique<RunArgs>(RunArgs{provider_args(values), launch_options(values, matches.trailing)})};
}

args::Command relay_command() {
  args::Command status{.name = "status", .about = "Print relay status for a port"};
  status.options = setting_options(for_relay_port);
  status.options.front().help = "Relay port to inspect";
  args::Command stop{.name = "stop", .about = "Stop the managed relay for a port"};
  stop.options = status.options;
  status.options.push_back({.id = "json", .long_name = "json", .help = "Print the port's state as one JSON object"});
  args::Command relay{.name = "relay", .about = "Manage relay processes directly"};
  relay.subcommands = {status, stop};
  relay.subcommand_required = true;
  return relay;
}

std::variant<Command, args::Exit> read_relay(const args::Matches& matches, std::span<const std::string>) {
  auto kind = matches.path.at(1) == "status" ? RelayCommand::Kind::Status : RelayCommand::Kind::Stop;
  auto port = SettingValues::from(matches, for_relay_port).port(SettingId::port);
  return command::Relay{RelayCommand{kind, StatusArgs{*port, matches.flag("json")}}};
}

args::Command relay_config_command() {
  args::Command relay_config{.name = "relay-config",
                             .about = "Print a Codex config.toml snippet by delegating to brellix --print-config"};
  relay_config.options = setting_options(for_relay_config);
  return relay_config;
}

std::variant<Command, args::Exit> read_relay_config(const args::Matches& matches, std::span<const std::string>) {
  auto values = SettingValues::from(matches, for_relay_config);
  return command::RelayConfig{ConfigArgs{provider_args(values), *values.text(SettingId::relay_bin)}};
}

template <class T, const char* Name, const char* About>
struct Plain {
  static args::Command grammar() { return {.name = Name, .about = About}; }
  static std::variant<Command, args::Exit> read(const args::Matches&, std::span<const std::string>) { return T{}; }
};

constexpr char profiles_name[] = "profiles", profiles_about[] = "List saved profiles";
constexpr char providers_name[] = "providers", providers_about[] = "List built-in provider shortcuts";
constexpr char config_path_name[] = "config-path", config_path_about[] = "Print varnel config path";

args::Command doctor_grammar() { return doctor_command(true); }
args::Command models_grammar() { return models_command(true); }

// One row per command: its name, its grammar (options, help) and how its parsed words become the
// command. Each command's work is its struct's `run()`; adding a command is a row, a struct and its
// `run()`.
struct CommandRow {
  std::string_view name;
  args::Command (*grammar)();
  std::variant<Command, args::Exit> (*read)(const args::Matches& matches, std::span<const std::string> words);
};

constexpr CommandRow command_rows[] = {
    {"run", run_command, read_run},
    {"profiles", Plain<command::Profiles, profiles_name, profiles_about>::grammar,
     Plain<command::Profiles, profiles_name, profiles_about>::read},
    {"providers", Plain<command::Providers, providers_name, providers_about>::grammar,
     Plain<command::Providers, providers_name, providers_about>::read},
    {"config-path", Plain<command::ConfigPath, config_path_name, config_path_about>::grammar,
     Plain<command::ConfigPath, config_path_name, config_path_about>::read},
    {"relay", relay_command, read_relay},
    {"relay-config", relay_config_command, read_relay_config},
    {"doctor", doctor_grammar, read_doctor},
    {"models", models_grammar, read_models},
    {"usage", usage_command, read_usage},
};

const args::Command& root_command() {
  static const args::Command root = [] {
    static const std::string long_help = fmt::format(fmt::runtime(long_help_format), defaults::port);
    args::Command top{.name = "varnel",
                      .about = "Launch Codex through brellix for OpenAI-compatible providers",
                      .long_about = long_help,
                      .version = VARNEL_VERSION};
    for (const CommandRow& row : command_rows) top.subcommands.push_back(row.grammar());
    top.external_subcommands = true;
    return top;
  }();
  return root;
}

}  // namespace

const args::Command& cli_grammar() { return root_command(); }

std::variant<Cli, args::Exit> parse_cli(std::span<const std::string> words) {
  auto parsed = args::parse(root_command(), "varnel", words);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) return std::move(*exit);
  auto& matches = std::get<args::Matches>(parsed);

  Cli cli;
  if (matches.external) {
    cli.command = command::External{std::move(*matches.external)};
    return cli;
  }
  // The bare invocation has no command.
  if (matches.path.empty()) return cli;
  const auto& row = *std::ranges::find(command_rows, matches.path.front(), &CommandRow::name);
  auto read = row.read(matches, words.subspan(1));
  if (auto* exit = std::get_if<args::Exit>(&read)) return std::move(*exit);
  cli.command = std::move(std::get<Command>(read));
  return cli;
}

namespace command {

Result<> Run::run() const {
  auto provider = ProviderProfile::resolve(args->provider);
  if (!provider) return propagate(provider);
  return launch(std::move(*provider), args->launch);
}

Result<> Profiles::run() const { return list_profiles(); }

Result<> Providers::run() const {
  list_providers();
  return {};
}

Result<> ConfigPath::run() const {
  auto path = config_path();
  if (!path) return propagate(path);
  fmt::print("{}\n", display(path->string()));
  return {};
}

Result<> Relay::run() const {
  uint16_t port = command.args.port;
  if (command.kind == RelayCommand::Kind::Status) {
    fmt::print("{}\n", command.args.json ? relay_status_json(port) : relay_status(port));
    return {};
  }
  auto stopped = stop_relay(port);
  if (!stopped) return propagate(stopped);
  fmt::print("{}\n", *stopped);
  return {};
}

Result<> RelayConfig::run() const {
  auto provider = ProviderProfile::resolve(args.provider);
  if (!provider) return propagate(provider);
  std::fflush(stdout);
  return print_relay_config(args.relay_bin, *provider);
}

Result<> External::run() const { return run_profile_command(words); }
Result<> Doctor::run() const { return run_doctor(args); }
Result<> Models::run() const { return run_models(args); }
Result<> Usage::run() const { return run_usage(args); }

}  // namespace command

Result<> run(Cli cli) {
  if (!cli.command) {
    auto config = ConfigFile::load();
    if (!config) return propagate(config);
    if (!config->default_profile) {
      print_no_default_profile();
      return {};
    }
    return run_profile(*config->default_profile, {});
  }
  return std::visit([](const auto& command) { return command.run(); }, *cli.command);
}

}  // namespace varnel
