#include "doctor.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "defaults.h"
#include "fetch.h"
#include "files.h"
#include "launch_plan.h"
#include "local_server.h"
#include "net.h"
#include "platform.h"
#include "proxy.h"
#include "process.h"
#include "provider.h"
#include "relay.h"
#include "text.h"
#include "usage.h"

#ifndef VARNEL_TESTED_CODEX_VERSION
#error "VARNEL_TESTED_CODEX_VERSION must name the Codex version the tests pin (scripts/codex-version)"
#endif

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view tested_codex_version = VARNEL_TESTED_CODEX_VERSION;
// Generous for a slow host's first token: the relay keeps the stream alive while it waits.
constexpr auto round_trip_limit = std::chrono::seconds(60);

// A check that does not concern the target (`Absent`) prints no line.
enum class Verdict { Ok, Warn, Fail, Skip, Absent };

// What one check found.
struct Finding {
  Verdict verdict;
  std::string detail;
};

// One check's line: its name in the column of the launch's progress lines, then the verdict and
// what was found. Flushed at once, so that the user sees where a slow check is.
void report(std::string_view check, const Finding& finding) {
  static constexpr std::string_view words[] = {"ok", "warn", "FAIL", "skip"};
  fmt::print("{:<10}{:<5}{}\n", check, words[static_cast<int>(finding.verdict)], finding.detail);
  std::fflush(stdout);
}

// What the checks before this one found.
struct Progress {
  /// The first failed check that later ones depend on.
  std::optional<std::string_view> blocked_by;
  std::vector<std::string_view> failed;

  bool has_failed(std::string_view check) const { return std::ranges::find(failed, check) != failed.end(); }
};

std::string one_line(const Error& error) { return error.one_line(); }

// What is being checked: the plan a launch would make.
using Target = LaunchPlan;

// How to change one setting: the profile's config command, or the option for the next run.
std::string change_hint(const Target& target, std::string_view option, std::string_view value) {
  if (target.profile) return fmt::format("varnel {} config --{} {}", *target.profile, option, value);
  return fmt::format("--{} {}", option, value);
}

// The target of the merged settings, planned as a launch would plan them. `run` without --model
// leaves the choice to Codex; asking the provider's usual model is the nearest thing the doctor can
// check.
Result<Target> resolve_target(const SettingValues& settings, std::optional<std::string> profile,
                              std::optional<std::string> relay_url) {
  ProviderArgs chosen{
      .provider = settings.text(SettingId::provider).value_or(std::string(defaults::provider)),
      .upstream = settings.text(SettingId::upstream),
      .api_key_env = settings.text(SettingId::api_key_env),
      .api_key = settings.text(SettingId::api_key),
      .remote_relay = relay_url.has_value(),
  };
  auto provider = ProviderProfile::resolve(chosen);
  if (!provider) return propagate(provider);
  LaunchOptions options = launch_options(settings, {});
  options.relay_url = std::move(relay_url);
  options.use_default_model = true;
  return plan_launch(std::move(*provider), std::move(options), profile, PlanScope::Check);
}

Result<Target> profile_target(const std::string& name, const DoctorSettings& typed) {
  auto config = ConfigFile::load();
  if (!config) return propagate(config);
  ProfileConfig profile;
  if (auto it = config->profiles.find(name); it != config->profiles.end()) {
    profile = it->second;
  } else if (is_builtin_provider(name)) {
    // What the first launch would save; the doctor itself saves nothing.
    profile.provider = name;
  } else {
    return fail("profile {} not found; configure it with `varnel {} config ...`", debug_quote(name), name);
  }
  SettingValues merged = merge_settings(typed, profile);
  std::optional<std::string> relay_url = merged.text(SettingId::relay_url);
  return resolve_target(merged, name, std::move(relay_url));
}

Result<Target> run_target(const DoctorSettings& settings) {
  return resolve_target(settings, {}, settings.text(SettingId::relay_url));
}

// A provider chosen on the command line or through run's variables means "check this, not a profile".
bool provider_chosen(const DoctorArgs& args) {
  for (const auto& setting : launch_settings()) {
    if (setting.group != SettingGroup::Provider || !(setting.commands & for_doctor)) continue;
    if (args.typed.text(setting.id) || get_env(std::string(setting.env).c_str())) return true;
  }
  return false;
}

Result<Target> choose_target(const DoctorArgs& args) {
  if (args.profile) return profile_target(*args.profile, args.typed);
  if (provider_chosen(args)) return run_target(args.run_like);
  auto config = ConfigFile::load();
  if (!config) return propagate(config);
  if (config->default_profile) return profile_target(*config->default_profile, args.typed);
  return run_target(args.run_like);
}

// "codex-cli 0.177.3" gives 0.177.3: the last word of the first line, when it starts with a digit.
std::optional<std::string> codex_version(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  size_t space = line.find_last_of(" \t");
  std::string_view word = space == std::string_view::npos ? line : line.substr(space + 1);
  if (word.empty() || !std::isdigit(static_cast<unsigned char>(word.front()))) return std::nullopt;
  return std::string(word);
}

Finding check_codex(const Target& target, const Progress&) {
  const std::string install = fmt::format("npm install -g @openai/codex@{}", tested_codex_version);
  auto found = find_executable(target.codex_bin);
  if (!found) {
    bool is_path = target.codex_bin.find('/') != std::string::npos;
    return Finding{Verdict::Fail,
                  fmt::format("{} not found{}; install it ({}) or {}", debug_quote(target.codex_bin),
                              is_path ? "" : " on PATH", install, change_hint(target, "codex-bin", "/path/to/codex"))};
  }
  const std::string path = display(found->string());
  auto ran = run_captured({.program = found->string(), .args = {"--version"}});
  if (!ran) {
    return Finding{Verdict::Fail, fmt::format("{} cannot run ({}); reinstall it: {}", path, one_line(ran.error()), install)};
  }
  if (!ran->status.success()) {
    return Finding{Verdict::Fail,
                  fmt::format("{} --version exited with {}; reinstall it: {}", path, ran->status.describe(), install)};
  }
  auto version = codex_version(ran->out);
  if (!version) {
    return Finding{Verdict::Fail,
                  fmt::format("{} --version printed no version; is it Codex? Install it: {}", path, install)};
  }
  if (*version == tested_codex_version) return Finding{Verdict::Ok, fmt::format("{} {} (tested)", path, *version)};
  return Finding{Verdict::Warn,
                fmt::format("{} {} (untested: this build is tested with {})", path, display(*version), tested_codex_version)};
}

Finding check_key(const Target& target, const Progress&) {
  const ProviderProfile& provider = target.provider;
  if (!provider.key_required && !provider.key) return Finding{Verdict::Skip, fmt::format("{} needs no key", provider.name)};
  const std::string& name = provider.api_key_env;
  const std::string fix = fmt::format("export it: export {}=…", name);
  switch (provider.key_state) {
    case KeyState::Given: return Finding{Verdict::Ok, "given by --api-key or VARNEL_API_KEY"};
    case KeyState::GivenEmpty:
      return Finding{Verdict::Fail, "the key given by --api-key or VARNEL_API_KEY is empty; give the real one"};
    case KeyState::NoVariable:
      return Finding{Verdict::Fail, fmt::format("no key variable is named; name one: {}",
                                                change_hint(target, "api-key-env", "EXAMPLE_API_KEY"))};
    case KeyState::Unset: return Finding{Verdict::Fail, fmt::format("{} is not set; {}", name, fix)};
    case KeyState::Empty: return Finding{Verdict::Fail, fmt::format("{} is empty; {}", name, fix)};
    case KeyState::NotUtf8: return Finding{Verdict::Fail, fmt::format("{} is not valid UTF-8; {}", name, fix)};
    case KeyState::Present: break;
  }
  return Finding{Verdict::Ok, fmt::format("{} is set", name)};
}

// A server on the user's machine must answer and hold the model before a round trip means anything.
Finding check_server(const Target& target, const Progress&) {
  const ServerKind* server = target.provider.server;
  if (!server) return Finding{Verdict::Absent, {}};
  if (target.relay_url) return Finding{Verdict::Skip, fmt::format("remote relay {} (not managed)", *target.relay_url)};
  const std::string& upstream = target.provider.upstream;
  if (!probe_url(upstream)) {
    return Finding{Verdict::Fail, fmt::format("no server answers at {}; start it with `{}`", upstream, server->start)};
  }
  auto models = ask_server_models(target.provider);
  if (!models) return Finding{Verdict::Fail, one_line(models.error())};
  if (models->empty()) {
    return Finding{Verdict::Fail, fmt::format("{} has no models; `{}`", server->title, server->model_get)};
  }
  if (!target.model || target.model_source == ModelSource::ServerFirst) {
    return Finding{Verdict::Ok,
                   fmt::format("{} answers; a launch without a model takes its first, {}", upstream,
                               terminal_text(models->front().id))};
  }
  if (std::ranges::find(*models, *target.model, &ListedModel::id) == models->end()) {
    return Finding{Verdict::Fail, fmt::format("{} does not list {}; fetch it: `{}`", upstream, debug_quote(*target.model),
                                              server->model_get)};
  }
  return Finding{Verdict::Ok, fmt::format("{} answers and lists {}", upstream, *target.model)};
}

// The context a local server runs the model with, which Codex's instructions and tools can fill.
Finding check_context(const Target& target, const Progress& progress) {
  const ServerKind* server = target.provider.server;
  if (!server || !target.model || target.relay_url) return Finding{Verdict::Absent, {}};
  if (progress.has_failed("server")) return Finding{Verdict::Skip, "not known: the server check failed"};
  const std::string model = terminal_text(*target.model);
  if (auto warning = small_context_warning(server, *target.model, target.facts)) {
    return Finding{Verdict::Warn, warning->substr(std::string_view("warning: ").size())};
  }
  if (!target.facts.runtime_context) {
    return Finding{Verdict::Warn, fmt::format("{} runs {} with a context it does not say: {}", server->title, model,
                                              server->context_unknown)};
  }
  return Finding{Verdict::Ok, fmt::format("{} runs {} with {} tokens", server->title, model, *target.facts.context_window)};
}

// Codex sends requests for a local relay through a proxy the environment names unless loopback is
// exempt; a launch exempts it for Codex, but the user should know where other programs' go.
Finding check_proxy(const Target&, const Progress&) {
  ProxyEnvironment proxies = proxy_environment(get_env);
  if (proxies.set.empty()) return Finding{Verdict::Absent, {}};
  std::string names;
  for (const auto& name : proxies.set) names += (names.empty() ? "" : ", ") + name;
  if (proxies.loopback_exempt) return Finding{Verdict::Ok, fmt::format("{} set; loopback is exempt (NO_PROXY)", names)};
  return Finding{Verdict::Ok, fmt::format("{} set; loopback is not exempt in NO_PROXY, so a launch exempts it for "
                                          "Codex and the relay reaches a loopback server directly",
                                          names)};
}

// Codex's sandbox runs commands under a helper on some systems, and warns at every start without it.
Finding check_sandbox_helper(const Target&, const Progress&) {
  auto helper = platform::sandbox_helper();
  if (!helper || find_executable(std::string(helper->program))) return Finding{Verdict::Absent, {}};
  return Finding{Verdict::Warn, fmt::format("{} not found; Codex's sandbox needs it: install the {} package",
                                            helper->program, helper->package)};
}

Finding check_state(const Target&, const Progress&) {
  const std::string fix = "set VARNEL_STATE_DIR to a folder you can write";
  auto dir = state_dir();
  if (!dir) return Finding{Verdict::Fail, fmt::format("{}; {}", one_line(dir.error()), fix)};
  const std::filesystem::path used = dir->empty() ? std::filesystem::path(".") : *dir;
  if (::access(used.c_str(), W_OK | X_OK) != 0) {
    std::string reason = Error::from_errno(errno).message();
    return Finding{Verdict::Fail, fmt::format("{} is not writable: {}; {}", display(used.string()), reason, fix)};
  }
  return Finding{Verdict::Ok, display(used.string())};
}

// What a launch would find on the port, told apart the way `ensure_relay` tells it.
// A remote relay is asked whether it takes requests (its /readyz, which wants no key).
Finding check_remote_relay(const std::string& base, const std::optional<std::string>& key) {
  const std::string ready = base.substr(0, base.size() - std::string_view("/v1").size()) + "/readyz";
  auto reply = fetch("GET", ready, "", "", std::chrono::seconds(5), 4096);
  if (!reply) return Finding{Verdict::Fail, fmt::format("remote relay {}: no answer ({})", base, one_line(reply.error()))};
  if (reply->status == 200) {
    if (!key || key->empty()) return Finding{Verdict::Ok, fmt::format("remote relay {}: /readyz answered 200", base)};
    // The person's key, asked about without a call upstream: a wrong one would show only in Codex.
    const std::string key_url = base.substr(0, base.size() - std::string_view("/v1").size()) + "/relay/key";
    auto asked = fetch("GET", key_url, fmt::format("Authorization: Bearer {}\r\n", *key), "", std::chrono::seconds(5), 4096);
    if (asked && asked->status == 401) {
      return Finding{Verdict::Fail, fmt::format("remote relay {}: key refused by the relay", base)};
    }
    return Finding{Verdict::Ok, fmt::format("remote relay {}: /readyz answered 200{}", base,
                                            asked && asked->status == 204 ? "; key accepted" : "")};
  }
  return Finding{Verdict::Fail, fmt::format("remote relay {}: /readyz answered {}{}", base, reply->status,
                                            reply->status == 503 ? " (draining, or its upstream is not answering)" : "")};
}

Finding check_relay(const Target& target, const Progress& progress) {
  const uint16_t port = target.port;
  if (target.relay_url) return check_remote_relay(*target.relay_url, target.provider.key);
  if (!target.provider.needs_relay()) {
    return Finding{Verdict::Skip, fmt::format("not needed for provider={}", target.provider.name)};
  }
  if (progress.has_failed("state")) return Finding{Verdict::Skip, "not checked: the state check failed"};

  const std::string stop = fmt::format("varnel relay stop --port {}", port);
  const std::string other_port = change_hint(target, "port", std::to_string(port == defaults::port ? defaults::port + 1 : defaults::port));
  using Kind = RelayPortState::Kind;
  const RelayPortState state = read_relay_port(port);
  if (state.kind == Kind::Unreadable) {
    return Finding{Verdict::Fail, fmt::format("{}; clear it: {}", one_line(*state.metadata_error), stop)};
  }
  if (state.kind == Kind::Inconsistent) {
    return Finding{Verdict::Fail, fmt::format("state of port {} is inconsistent; clear it: {}", port, stop)};
  }
  if (state.kind == Kind::OtherUser) {
    return Finding{Verdict::Fail,
                  fmt::format("port {} is held by another user (uid {}); use another port: {}", port,
                              *state.listener_owner, other_port)};
  }
  if (const auto& m = state.metadata) {
    if (!state.serves(target.provider)) {
      return Finding{Verdict::Fail,
                    fmt::format("port {} is held by a relay for upstream {} with {}; stop it ({}) or use another port: {}",
                                port, debug_quote(m->upstream), debug_quote(m->api_key_env), stop, other_port)};
    }
    if (!state.listening) {
      std::string pid = m->pid ? fmt::format("pid={}", *m->pid) : std::string("start interrupted");
      return Finding{Verdict::Fail, fmt::format("stale ({}, port={}); clear it: {}", pid, port, stop)};
    }
    std::string pid = m->pid ? fmt::format("pid={}", *m->pid) : std::string("external");
    return Finding{Verdict::Ok, fmt::format("running for this upstream ({}, port={})", pid, port)};
  }
  if (state.listening) {
    // A launch would use it as it is; the round trip shows whether it is a relay at all.
    return Finding{Verdict::Ok, fmt::format("running, not started by varnel (port={})", port)};
  }
  return Finding{Verdict::Ok, fmt::format("free (port={}); the round trip starts one", port)};
}

// The first terminal event of a Responses event stream: completed, incomplete or failed.
std::optional<json> terminal_event(std::string_view stream) {
  size_t start = 0;
  while (start < stream.size()) {
    size_t end = stream.find('\n', start);
    if (end == std::string_view::npos) break;  // a line still arriving
    std::string_view line = stream.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    json event = json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    auto type = event.value("type", std::string());
    if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") return event;
  }
  return std::nullopt;
}

// The message of an `{"error":{"message":…}}` body, else the body itself.
std::string error_message(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    if (auto message = parsed["error"].value("message", std::string()); !message.empty()) return terminal_text(message);
  }
  return body.empty() ? std::string("(empty body)") : terminal_text(body.substr(0, 300));
}

// The relay reports upstream failures as "upstream {status}: {message}" and transport ones as
// "upstream request failed: {message}"; each gets its plain reading and the one thing to try.
std::string explain_failure(const Target& target, std::string_view message) {
  const std::string& upstream = target.provider.upstream;
  constexpr std::string_view transport = "upstream request failed: ";
  if (message.starts_with(transport)) {
    message.remove_prefix(transport.size());
    return fmt::format("cannot reach {} ({}); check the network and the upstream URL", upstream, terminal_text(message));
  }
  int status = 0;
  if (message.starts_with("upstream ")) {
    std::string_view code = message.substr(9, 3);
    std::from_chars(code.data(), code.data() + code.size(), status);
  }
  if (status == 0) return fmt::format("the relay reported: {}", terminal_text(message));
  // The upstream's own words, which may hold anything.
  const std::string said_text = terminal_text(message.substr(9));
  std::string_view said = said_text;
  const std::string key_source =
      target.provider.api_key ? std::string("the key given by --api-key") : "the key in " + target.provider.api_key_env;
  const std::string model = target.model.value_or("");
  switch (status) {
    case 401:
    case 403:
      return fmt::format("{} refused the key ({}); check {}", upstream, said, key_source);
    case 402:
      return fmt::format("{} wants payment ({}); add credit to the account", upstream, said);
    case 404:
      return fmt::format("{} has no such endpoint or model ({}); check the upstream URL and the model {}", upstream,
                         said, debug_quote(model));
    case 400:
    case 422:
      return fmt::format("{} refused the request ({}); check the model {}", upstream, said, debug_quote(model));
    case 429:
      return fmt::format("{} is rate limiting ({}); wait and try again", upstream, said);
    default:
      return fmt::format("{} failed ({}); try again later", upstream, said);
  }
}

// A one-token streaming request for the model, through the relay a launch would use.
Finding round_trip(const Target& target, const Progress& progress) {
  if (target.relay_url || !target.provider.needs_relay()) {
    return Finding{Verdict::Skip, "only checked through a local relay"};
  }
  if (const auto& blocked_by = progress.blocked_by) {
    return Finding{Verdict::Skip, fmt::format("not tried: the {} check failed", *blocked_by)};
  }
  if (!target.model) {
    return Finding{Verdict::Fail,
                  fmt::format("no model to ask; name one: {}", change_hint(target, "model", "vendor/model"))};
  }
  // A relay of several upstreams is asked with the token the launch gives it, and kept as it is.
  auto token = target.routes.empty() ? caller_token_for(target.provider)
                                     : Result<std::optional<std::string>>(target.caller_token);
  if (!token) return Finding{Verdict::Fail, one_line(token.error())};
  auto relay = ensure_relay(
      RelayRequest{target.relay_bin, target.provider, target.port, *token, target.routes, target.long_context_at});
  if (!relay) return Finding{Verdict::Fail, one_line(relay.error())};
  std::string log = "the relay log";
  if (auto path = log_file(target.port)) log = display(path->string());

  const std::string body =
      json{{"model", *target.model},
           {"input", json::array({{{"type", "message"},
                                   {"role", "user"},
                                   {"content", json::array({{{"type", "input_text"}, {"text", "Say OK."}}})}}})},
           {"stream", true},
           {"store", false},
           {"max_output_tokens", 1}}
          .dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string request = fmt::format(
      "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      target.port, token->value_or(target.provider.key.value_or("")), body.size(), body);

  const auto started = Clock::now();
  auto answer = loopback_http_exchange(target.port, request, round_trip_limit,
                                      [](std::string_view stream) { return terminal_event(stream).has_value(); });
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!answer) {
    return Finding{Verdict::Fail,
                  fmt::format("no answer from the relay on port {} ({}); check {}", target.port, one_line(answer.error()), log)};
  }
  if (answer->status == 401) {
    // The relay checks the caller's key against the one it was started with.
    return Finding{Verdict::Fail,
                  fmt::format("the relay on port {} was started with another key ({}); restart it: varnel relay stop "
                              "--port {}",
                              target.port, error_message(answer->body), target.port)};
  }
  if (answer->status != 200) {
    return Finding{Verdict::Fail,
                  fmt::format("the relay on port {} answered {} ({}); check {}", target.port, answer->status,
                              error_message(answer->body), log)};
  }
  auto terminal = terminal_event(answer->body);
  if (!terminal) {
    return Finding{Verdict::Fail,
                  fmt::format("the relay's stream ended without a result; check {}", log)};
  }
  if ((*terminal)["type"] == "response.failed") {
    std::string message;
    if (const json* response = terminal->contains("response") ? &(*terminal)["response"] : nullptr;
        response && response->is_object() && response->contains("error") && (*response)["error"].is_object()) {
      message = (*response)["error"].value("message", std::string());
    }
    return Finding{Verdict::Fail, explain_failure(target, message)};
  }
  std::string relay_text = relay->display();
  if (relay->replaced) relay_text += fmt::format(" in place of pid={}, which held another API key", *relay->replaced);
  return Finding{Verdict::Ok, fmt::format("{} answered in {} ms; relay {}", *target.model, elapsed, relay_text)};
}

// Where `varnel usage` finds the port's records and how much they and the log take; only ever a
// note, since a relay that never ran has none.
Finding check_records(const Target& target, const Progress& progress) {
  if (target.relay_url || !target.provider.needs_relay()) return Finding{Verdict::Skip, "no local relay"};
  if (progress.has_failed("state")) return Finding{Verdict::Skip, "not checked: the state check failed"};
  auto usage = usage_file(target.port);
  auto log = log_file(target.port);
  if (!usage || !log) return Finding{Verdict::Skip, "no state directory"};
  FileSetSize records = rotated_size(*usage);
  FileSetSize logs = rotated_size(*log);
  auto files = [](int count) { return fmt::format("{} file{}", count, count == 1 ? "" : "s"); };
  if (records.files == 0) {
    return Finding{Verdict::Ok, fmt::format("none yet; the relay on port {} keeps them in {}", target.port,
                                            display(usage->string()))};
  }
  return Finding{Verdict::Ok,
                 fmt::format("{} ({} in {}), log {} in {}; read them with varnel usage", display(usage->string()),
                             format_size(records.bytes), files(records.files), format_size(logs.bytes),
                             files(logs.files))};
}

// The doctor's checks, in the order they run and print. A failed check that `blocks` makes the
// round trip a skip: it could only fail for the same reason.
struct DoctorCheck {
  std::string_view name;
  std::string_view checks;  ///< what it looks at, for the help line
  Finding (*run)(const Target&, const Progress&);
  bool blocks;
};

constexpr DoctorCheck doctor_checks[] = {
    {"codex", "Codex", check_codex, false},
    {"sandbox", "Codex's sandbox helper", check_sandbox_helper, false},
    {"key", "the API key", check_key, true},
    {"server", "the local model server", check_server, true},
    {"context", "the context it runs the model with", check_context, false},
    {"proxy", "the proxy variables", check_proxy, false},
    {"state", "the state directory", check_state, true},
    {"relay", "the relay", check_relay, true},
    {"upstream", "the upstream", round_trip, false},
    {"records", "the usage records", check_records, false},
};

}  // namespace

std::string doctor_checks_summary() {
  std::string text;
  const size_t count = std::size(doctor_checks);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? " and " : ", ";
    text += doctor_checks[i].checks;
  }
  return text;
}

Result<LaunchPlan> resolve_target(const DoctorArgs& args) { return choose_target(args); }

Result<> run_doctor(const DoctorArgs& args) {
  auto target = choose_target(args);
  if (!target) return propagate(target);

  Progress progress;
  for (const auto& check : doctor_checks) {
    Finding finding = check.run(*target, progress);
    if (finding.verdict == Verdict::Absent) continue;
    report(check.name, finding);
    if (finding.verdict != Verdict::Fail) continue;
    progress.failed.push_back(check.name);
    if (check.blocks && !progress.blocked_by) progress.blocked_by = check.name;
  }
  if (progress.failed.empty()) return {};
  return fail("{} of the doctor's checks failed", progress.failed.size());
}

}  // namespace varnel
