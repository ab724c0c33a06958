#include "relay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "net.h"
#include "platform.h"
#include "routes_file.h"
#include "text.h"
#include "usage.h"

extern char** environ;

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto relay_wait_limit = std::chrono::seconds(10);
constexpr auto poll_interval = std::chrono::milliseconds(300);
constexpr std::string_view relay_wait_limit_text = "10s";
// How long a running relay may take to say whether it serves a key.
constexpr auto key_question_deadline = std::chrono::seconds(1);

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The key as the variable holds it, an empty one included: an empty key must still take the place
// of the user's own OPENAI_API_KEY, which the relay would otherwise inherit and send upstream.
std::optional<std::string> relay_key(const ProviderProfile& provider) {
  if (provider.key) return provider.key;
  if (provider.key_state == KeyState::Empty) return std::string();
  return std::nullopt;
}

EnvPairs key_environment(const ProviderProfile& provider) {
  EnvPairs env;
  if (auto key = relay_key(provider)) {
    env.emplace_back(provider.api_key_env, *key);
    env.emplace_back("OPENAI_API_KEY", *key);
    env.emplace_back("BRELLIX_API_KEY", *key);
  }
  return env;
}

// Each upstream's key variable as the environment holds it, and nothing else of the user's that the
// relay could take for a key: with several upstreams it reads each key by the name its route gives.
// Returns the whole environment, to be started from instead of this process's.
EnvPairs routes_environment(const RelayRequest& request) {
  std::vector<std::string> key_names;
  for (const auto& route : request.routes) {
    if (auto name = route_key_env(route.provider)) key_names.push_back(*name);
  }
  auto keeps = [&](std::string_view name) {
    if (name == "BRELLIX_UPSTREAM" || name == "BRELLIX_API_KEY") return false;
    return name != "OPENAI_API_KEY" || std::ranges::find(key_names, name) != key_names.end();
  };
  EnvPairs env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || !keeps(text.substr(0, equals))) continue;
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  for (const auto& route : request.routes) {
    auto name = route_key_env(route.provider);
    auto key = relay_key(route.provider);
    if (name && key) env.emplace_back(*name, *key);
  }
  return env;
}

// Changes when any upstream's key does. Salted with the relay token, which only this user can read,
// and cut to 64 bits of a plain hash: enough to tell two keys apart, far too little to recover one.
std::string key_fingerprint(const RelayRequest& request) {
  std::string text = request.caller_token.value_or("");
  for (const auto& route : request.routes) {
    auto key = relay_key(route.provider);
    text += fmt::format("\n{}\n{}{}", route.name, key ? "=" : "unset", key.value_or(""));
  }
  return fmt::format("{:016x}", stable_hash(text));
}

void sleep_step() { std::this_thread::sleep_for(poll_interval); }

void remove_state_files(uint16_t port, const std::filesystem::path& pid_path) {
  remove_quietly(pid_path);
  if (auto metadata_path = metadata_file(port)) remove_quietly(*metadata_path);
  // Written afresh by the next start that has several upstreams; a stopped relay's would only mislead.
  if (auto routes_path = routes_file(port)) remove_quietly(*routes_path);
}

// Sends the relay SIGTERM and waits until it has let go of its port. The caller has checked that
// `pid` is the recorded relay.
Result<> terminate_relay(uint32_t pid, uint16_t port, const std::filesystem::path& pid_path) {
  SpawnSpec kill_spec;
  kill_spec.program = "kill";
  kill_spec.search_path = true;
  kill_spec.args = {"-TERM", std::to_string(pid)};
  auto kill = Child::spawn(kill_spec);
  auto status = kill ? kill->wait() : Result<ExitStatus>(propagate(kill));
  if (!status) return std::unexpected(std::move(status.error()).context("running kill -TERM"));
  // A relay that ended on its own between the check and the signal is as good as stopped.
  if (!status->success() && is_recorded_relay(pid, pid_path)) {
    return fail("kill -TERM {} exited with {}", pid, status->describe());
  }

  const auto deadline = Clock::now() + relay_wait_limit;
  for (;;) {
    if (Clock::now() >= deadline) {
      return fail("relay pid={} did not release port {} within {}; preserving relay state", pid, port, relay_wait_limit_text);
    }
    if (!probe_port(port)) return {};
    sleep_step();
  }
}

// Whether the relay listening on the port refuses `key`. Anything short of a clear refusal (no
// answer in time, a relay that predates the question, another status) counts as acceptance, so
// the relay is reused as it always was.
bool relay_refuses_key(uint16_t port, std::string_view key) {
  // A key that cannot travel in a header line cannot be asked about.
  if (std::ranges::any_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) return false;
  std::string request = fmt::format(
      "GET /relay/key HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
      port, key);
  auto status = loopback_http_status(port, request, key_question_deadline);
  return status == 401;
}

Result<Child> spawn_relay(const RelayRequest& request, const std::filesystem::path& executable,
                          const std::filesystem::path& log_path) {
  // The log holds what the relay says about its requests: for the user alone.
  auto log = open_private_file(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!log) return std::unexpected(std::move(log.error()).context(fmt::format("creating relay log {}", display(log_path.string()))));
  Fd log_for_stderr(::fcntl(log->get(), F_DUPFD_CLOEXEC, 0));
  if (!log_for_stderr) {
    return std::unexpected(Error::from_errno(errno).context(fmt::format("cloning relay log {}", display(log_path.string()))));
  }

  SpawnSpec job;
  job.program = executable.string();
  if (request.routes.empty()) {
    job.args = {"--port", std::to_string(request.port), "--upstream", request.provider.upstream};
    if (!request.provider.quirks.empty()) job.args.insert(job.args.end(), {"--quirks", request.provider.quirks});
    job.env = {{"BRELLIX_PORT", std::to_string(request.port)}, {"BRELLIX_UPSTREAM", request.provider.upstream}};
    for (auto& pair : key_environment(request.provider)) job.env.push_back(std::move(pair));
  } else {
    auto routes_path = routes_file(request.port);
    if (!routes_path) return propagate(routes_path);
    // The file names each key's variable; the keys themselves stay in the relay's environment.
    if (auto written = replace_private_file(*routes_path, routes_file_text(request.routes, request.long_context_at));
        !written) {
      return std::unexpected(
          std::move(written.error()).context(fmt::format("writing relay routes {}", display(routes_path->string()))));
    }
    job.args = {"--port", std::to_string(request.port), "--routes", routes_path->string()};
    job.clear_env = true;
    job.env = routes_environment(request);
    job.env.emplace_back("BRELLIX_PORT", std::to_string(request.port));
  }
  if (request.caller_token) job.env.emplace_back("BRELLIX_CALLER_TOKEN", *request.caller_token);
  // The relay rotates its own log and keeps the usage records `varnel usage` reads; through the
  // environment, which a relay that knows neither ignores.
  job.env.push_back({"BRELLIX_LOG_FILE", log_path.string()});
  job.env.push_back({"BRELLIX_USAGE_FILE", usage_file_in(log_path.parent_path(), request.port).string()});
  // The relay serves every session on the port and outlives this one: the terminal's Ctrl-C and
  // hangup must not reach it, nor any descriptor of varnel's (a pipe of a concurrent launch, say).
  auto null_input = open_file("/dev/null", O_RDONLY);
  if (!null_input) return std::unexpected(std::move(null_input.error()).context(fmt::format("starting {}", display(executable.string()))));
  job.stdin_fd = null_input->get();
  job.stdout_fd = log->get();
  job.stderr_fd = log_for_stderr.get();
  job.new_session = true;
  job.only_standard_streams = true;
  auto child = Child::spawn(job);
  if (!child) return std::unexpected(std::move(child.error()).context(fmt::format("starting {}", display(executable.string()))));
  return child;
}

}  // namespace

Result<RelayReservation> RelayReservation::create(const RelayRequest& request, std::filesystem::path pid_path) {
  auto metadata_path = metadata_file(request.port);
  if (!metadata_path) return propagate(metadata_path);
  auto written = write_metadata(relay_metadata(request, std::nullopt));
  if (!written) return propagate(written);
  return RelayReservation(std::move(*metadata_path), std::move(pid_path));
}

RelayReservation::RelayReservation(RelayReservation&& other) noexcept
    : metadata_path(std::move(other.metadata_path)),
      pid_path(std::move(other.pid_path)),
      committed(std::exchange(other.committed, true)) {}

RelayReservation::~RelayReservation() {
  if (committed) return;
  // The pid file goes first, as in a stop: metadata left alone is what a stop on a quiet port clears.
  remove_quietly(pid_path);
  remove_quietly(metadata_path);
}

Result<> RelayReservation::record_pid(uint32_t pid, const RelayRequest& request) {
  if (auto written = replace_private_file(pid_path, std::to_string(pid)); !written) {
    return std::unexpected(std::move(written.error()).context(fmt::format("writing relay pid {}", display(pid_path.string()))));
  }
  return write_metadata(relay_metadata(request, pid));
}

RelayMetadata relay_metadata(const RelayRequest& request, std::optional<uint32_t> pid) {
  RelayMetadata metadata{pid, request.port, request.provider.upstream, request.provider.api_key_env};
  if (request.routes.empty()) return metadata;
  for (const auto& route : request.routes) {
    metadata.upstreams.push_back({.name = route.name,
                                  .url = route.provider.upstream,
                                  .key_env = route_key_env(route.provider).value_or(""),
                                  .model = route.model.value_or(""),
                                  .role = std::string(to_string(route.role))});
  }
  metadata.long_context_at = request.long_context_at;
  metadata.key_fingerprint = key_fingerprint(request);
  return metadata;
}

std::string RelayState::display() const {
  if (kind == Kind::Started) return fmt::format("started (pid={}, port={})", pid.value_or(0), port);
  if (pid) return fmt::format("already running (pid={}, port={})", *pid, port);
  return fmt::format("already running (external, port={})", port);
}

std::optional<std::string> RelayState::replacement_note() const {
  if (!replaced) return std::nullopt;
  return fmt::format("restarting pid={} on port {}: it {}", *replaced, port,
                     replaced_for_routes ? "serves other upstreams or keys" : "holds another API key");
}

Result<RelayState> ensure_relay(const RelayRequest& request) {
  const uint16_t port = request.port;
  auto lock = lock_port(port);
  if (!lock) return propagate(lock);
  auto pid_path = pid_file(port);
  if (!pid_path) return propagate(pid_path);
  auto log_path = log_file(port);
  if (!log_path) return propagate(log_path);

  using Kind = RelayPortState::Kind;
  auto state = read_relay_port(port);
  if (state.metadata_error) return std::unexpected(std::move(*state.metadata_error));
  if (state.kind == Kind::Inconsistent) {
    return fail("relay state for port {} is inconsistent; stop the existing relay and retry", port);
  }
  if (!state.serves(request.provider)) {
    const RelayMetadata& m = *state.metadata;
    return fail(
        "relay on port {} is configured for upstream {} with API key environment variable {}, not upstream {} "
        "with {}; use a different --port or stop the existing relay",
        port, debug_quote(m.upstream), debug_quote(m.api_key_env), debug_quote(request.provider.upstream),
        debug_quote(request.provider.api_key_env));
  }

  std::optional<uint32_t> replaced;
  bool routes_changed = false;
  if (state.kind == Kind::OtherUser) {
    return fail("port {} is held by a listener that belongs to another user; refusing to send it the API key", port);
  }
  if (state.listening) {
    std::optional<uint32_t> pid = state.pid();
    // Upstreams added, dropped or reordered, or a key of one of them changed: the relay read its
    // routes and keys when it started.
    routes_changed = state.metadata && pid && !same_routes(*state.metadata, relay_metadata(request, pid));
    // A managed relay enforces the key it was started with; after the user changes the key, every
    // request of the new session would be refused until the relay gets the new one.
    auto key = request.caller_token ? request.caller_token : request.provider.api_key_value();
    if (!routes_changed && (!state.metadata || !pid || !key || !relay_refuses_key(port, *key))) {
      return RelayState{RelayState::Kind::AlreadyRunning, pid, port};
    }
    if (!state.recorded_alive) {
      return fail("relay on port {} {}, but its recorded pid={} is no longer running; stop the process on the port and "
                  "retry",
                  port, routes_changed ? "serves other upstreams or keys" : "refuses the current API key", *pid);
    }
    if (auto stopped = terminate_relay(*pid, port, *pid_path); !stopped) return propagate(stopped);
    remove_state_files(port, *pid_path);
    replaced = pid;
  } else if (state.kind == Kind::Starting) {
    return fail(
        "relay on port {0} has an incomplete or stale startup reservation; run `varnel relay stop --port {0}` "
        "and retry",
        port);
  } else if (state.kind == Kind::Stale) {
    remove_state_files(port, *pid_path);
  }

  auto reservation = RelayReservation::create(request, *pid_path);
  if (!reservation) return propagate(reservation);
  auto executable = resolve_relay_bin(request.relay_bin);
  if (!executable) return propagate(executable);
  auto child = spawn_relay(request, *executable, *log_path);
  if (!child) return propagate(child);

  auto pid = static_cast<uint32_t>(child->pid());
  auto healthy = reservation->record_pid(pid, request);
  if (healthy) healthy = wait_healthy(*child, port, *log_path);
  if (!healthy) {
    (void)child->kill();
    (void)child->wait();
    return propagate(healthy);
  }
  reservation->committed = true;
  child->release();
  return RelayState{RelayState::Kind::Started, pid, port, replaced, routes_changed};
}

Result<> wait_healthy(Child& child, uint16_t port, const std::filesystem::path& log_path) {
  const auto deadline = Clock::now() + relay_wait_limit;
  auto still_running = [&]() -> Result<> {
    auto status = child.try_wait();
    if (!status) return propagate(status);
    if (*status) {
      return fail("brellix exited immediately with {}; check {}", (*status)->describe(), display(log_path.string()));
    }
    return {};
  };
  for (;;) {
    if (Clock::now() >= deadline) {
      return fail("brellix did not become healthy on port {} within {}; check {}", port, relay_wait_limit_text,
                  display(log_path.string()));
    }
    if (auto running = still_running(); !running) return running;
    if (probe_port(port)) break;
    sleep_step();
  }
  // The port may be answered by some other process while our child has already died.
  return still_running();
}

Result<std::string> stop_relay(uint16_t port) {
  auto lock = lock_port(port);
  if (!lock) return propagate(lock);
  auto pid_path = pid_file(port);
  if (!pid_path) return propagate(pid_path);
  auto state = read_relay_port(port);

  if (const auto& recorded = state.recorded_pid) {
    if (!state.recorded_alive) {
      // The relay has died, or its pid now belongs to some other process, which must not be signalled.
      if (state.listening) {
        return fail("recorded relay pid={} is not running, yet port {} is in use; preserving relay state", *recorded,
                    port);
      }
      remove_state_files(port, *pid_path);
      return fmt::format("not running port={}", port);
    }
    if (auto stopped = terminate_relay(*recorded, port, *pid_path); !stopped) return propagate(stopped);
    remove_state_files(port, *pid_path);
    return fmt::format("stopped pid={} port={}", *recorded, port);
  }

  if (!state.listening) {
    // This is how a reservation left behind by a crashed start is cleared.
    if (auto metadata_path = metadata_file(port)) remove_quietly(*metadata_path);
    return fmt::format("not running port={}", port);
  }
  if (state.metadata_error) return std::unexpected(std::move(*state.metadata_error));
  if (!state.metadata) return fmt::format("not running port={}", port);
  return fail("relay on port {} has managed configuration state but no PID; refusing to clear it while the port is active",
              port);
}

Result<std::filesystem::path> resolve_relay_bin(const std::string& relay_bin) {
  if (!relay_bin.empty() && relay_bin.find('/') == std::string::npos) {
    if (auto self = platform::executable_path(); self && self->has_parent_path()) {
      auto beside = self->parent_path() / relay_bin;
      std::error_code ec;
      if (std::filesystem::is_regular_file(beside, ec)) return beside;
    }
  }
  auto found = find_executable(relay_bin);
  if (!found) {
    return std::unexpected(std::move(found.error())
                               .context(fmt::format("brellix binary {} not found beside varnel or in PATH; install "
                                                    "brellix or set --relay-bin",
                                                    debug_quote(relay_bin))));
  }
  return found;
}

Result<> print_relay_config(const std::string& relay_bin, const ProviderProfile& provider) {
  auto executable = resolve_relay_bin(relay_bin);
  if (!executable) return propagate(executable);
  SpawnSpec job;
  job.program = executable->string();
  job.args = {"--print-config", "--upstream", provider.upstream};
  job.env = {{"BRELLIX_UPSTREAM", provider.upstream}};
  for (auto& pair : key_environment(provider)) job.env.push_back(std::move(pair));
  auto child = Child::spawn(job);
  if (!child) return propagate(child);
  auto status = child->wait();
  if (!status) return propagate(status);
  if (!status->success()) return fail("brellix --print-config exited with {}", status->describe());
  return {};
}

Result<std::string> normalize_relay_base_url(std::string_view url) {
  std::string_view text = trim_unicode(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return fail("relay URL must not be empty");
  if (!text.starts_with("http://") && !text.starts_with("https://")) return fail("relay URL must start with http:// or https://");
  if (text.ends_with("/v1")) return std::string(text);
  return std::string(text) + "/v1";
}

}  // namespace varnel
