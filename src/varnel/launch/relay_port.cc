#include "relay_port.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "files.h"
#include "net.h"
#include "platform.h"
#include "text.h"

namespace varnel {

namespace {

// The pid file is written right after the spawn, so the relay never started after it; the margin
// absorbs file systems that keep whole seconds and the rounding of the start time.
constexpr auto start_margin = std::chrono::seconds(2);

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the user needs only the rest.
std::string reader_message(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

template <class Int>
std::optional<Int> json_unsigned(const nlohmann::json& value) {
  // "-0" arrives as a signed zero, which is still a fine unsigned value.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() != 0)) return std::nullopt;
  auto number = value.get<uint64_t>();
  if (number > std::numeric_limits<Int>::max()) return std::nullopt;
  return static_cast<Int>(number);
}

Result<const nlohmann::json*> required_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return fail("missing field `{}`", name);
  return &*found;
}

Result<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto member = required_member(object, name);
  if (!member) return propagate(member);
  if (!(*member)->is_string()) return fail("invalid type for `{}`: expected a string", name);
  return (*member)->get<std::string>();
}

// Whether `pid` is still the process the pid file recorded: alive, and started no later than the
// file was written. A pid that fails this has been reused by some other process, or names none.
bool recorded_relay(uint32_t pid, const std::filesystem::path& pid_path) {
  auto started = platform::process_start_time(static_cast<pid_t>(pid));
  if (!started) return false;
  auto written = platform::modification_time(pid_path);
  return written && *started <= *written + start_margin;
}

RelayPortState::Kind classify(const RelayPortState& state) {
  using Kind = RelayPortState::Kind;
  if (state.metadata_error) return Kind::Unreadable;
  const auto& metadata = state.metadata;
  if (metadata && metadata->pid && metadata->pid != state.recorded_pid) return Kind::Inconsistent;
  if (state.listening) {
    // A listener of another account would receive the API key as Codex's bearer token.
    if (state.listener_owner && *state.listener_owner != ::getuid()) return Kind::OtherUser;
    return state.pid() ? Kind::Running : Kind::External;
  }
  // A relay that has died (crash, OOM kill, reboot) leaves its files and a quiet port; that is a
  // stopped relay. A bare reservation, or a recorded process still alive, is a start in doubt.
  if (metadata) return !metadata->pid || state.recorded_alive ? Kind::Starting : Kind::Stale;
  return state.recorded_pid ? Kind::Stale : Kind::Free;
}

// "2026-12-17T09:39:28Z"
std::string utc_text(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

}  // namespace

bool is_recorded_relay(uint32_t pid, const std::filesystem::path& pid_path) { return recorded_relay(pid, pid_path); }

Result<Fd> lock_port(uint16_t port) {
  auto path = port_file(port, "lock");
  if (!path) return propagate(path);
  auto fd = open_file(*path, O_RDWR | O_CREAT);
  if (!fd) return std::unexpected(std::move(fd.error()).context(fmt::format("opening relay lock {}", display(path->string()))));
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    *fd = Fd();
    return std::unexpected(Error::from_errno(code).context(fmt::format("locking relay port {}", port)));
  }
  return fd;
}

std::optional<uint32_t> read_pid(const std::filesystem::path& path) {
  auto text = read_private_file(path);
  if (!text) return std::nullopt;
  std::string_view digits = trim_unicode(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The pid goes to `kill`: 0 would signal varnel's own process group, and an id past the pid range
  // wraps to a negative one that reaches every process the user may signal.
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return pid;
}

Result<RelayMetadata> parse_metadata(std::string_view text) {
  // nlohmann keeps the last of repeated keys without a word, so repeats are caught while parsing.
  std::vector<std::string> top_level_keys;
  std::optional<std::string> repeated;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 holds the keys of the top-level object; repeats inside ignored members do not matter.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
      auto key = parsed.get<std::string>();
      if (std::find(top_level_keys.begin(), top_level_keys.end(), key) != top_level_keys.end()) {
        repeated = key;
      } else {
        top_level_keys.push_back(std::move(key));
      }
    }
    return true;
  };

  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& error) {
    return fail(reader_message(error));
  }
  if (!document.is_object()) return fail("invalid type: expected a JSON object");
  if (repeated) return fail("duplicate field `{}`", *repeated);

  RelayMetadata metadata;
  if (auto pid = document.find("pid"); pid != document.end() && !pid->is_null()) {
    metadata.pid = json_unsigned<uint32_t>(*pid);
    if (!metadata.pid) return fail("invalid value for `pid`: expected an integer from 0 to 4294967295 or null");
  }
  auto port = required_member(document, "port");
  if (!port) return propagate(port);
  auto port_value = json_unsigned<uint16_t>(**port);
  if (!port_value) return fail("invalid value for `port`: expected an integer from 0 to 65535");
  metadata.port = *port_value;
  auto upstream = string_member(document, "upstream");
  if (!upstream) return propagate(upstream);
  metadata.upstream = std::move(*upstream);
  auto api_key_env = string_member(document, "api_key_env");
  if (!api_key_env) return propagate(api_key_env);
  metadata.api_key_env = std::move(*api_key_env);
  if (auto upstreams = document.find("upstreams"); upstreams != document.end()) {
    if (!upstreams->is_array()) return fail("invalid type for `upstreams`: expected an array");
    for (const auto& entry : *upstreams) {
      if (!entry.is_object()) return fail("invalid type for an entry of `upstreams`: expected an object");
      RelayUpstream upstream;
      for (auto [name, field] : {std::pair{"name", &RelayUpstream::name}, std::pair{"url", &RelayUpstream::url},
                                 std::pair{"key_env", &RelayUpstream::key_env}, std::pair{"model", &RelayUpstream::model},
                                 std::pair{"role", &RelayUpstream::role}}) {
        auto text = string_member(entry, name);
        if (!text) return std::unexpected(std::move(text.error()).context("reading `upstreams`"));
        upstream.*field = std::move(*text);
      }
      metadata.upstreams.push_back(std::move(upstream));
    }
  }
  if (auto share = document.find("long_context_at"); share != document.end() && !share->is_null()) {
    if (!share->is_number()) return fail("invalid type for `long_context_at`: expected a number");
    metadata.long_context_at = share->get<double>();
  }
  if (auto fingerprint = document.find("key_fingerprint"); fingerprint != document.end() && !fingerprint->is_null()) {
    if (!fingerprint->is_string()) return fail("invalid type for `key_fingerprint`: expected a string");
    metadata.key_fingerprint = fingerprint->get<std::string>();
  }
  return metadata;
}

bool same_routes(const RelayMetadata& a, const RelayMetadata& b) {
  return a.upstreams == b.upstreams && a.long_context_at == b.long_context_at && a.key_fingerprint == b.key_fingerprint;
}

namespace {

nlohmann::ordered_json upstreams_json(const std::vector<RelayUpstream>& upstreams) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& upstream : upstreams) {
    list.push_back({{"name", upstream.name}, {"url", upstream.url}, {"key_env", upstream.key_env},
                    {"model", upstream.model}, {"role", upstream.role}});
  }
  return list;
}

// "deepseek (deepseek-v4-pro), kimi (kimi-k3, fallback)": the first serves, the rest say their role.
std::string upstreams_text(const std::vector<RelayUpstream>& upstreams) {
  std::string out;
  for (size_t i = 0; i < upstreams.size(); ++i) {
    const RelayUpstream& upstream = upstreams[i];
    std::vector<std::string> notes;
    if (!upstream.model.empty()) notes.push_back(upstream.model);
    if (i > 0) notes.push_back(upstream.role);
    out += fmt::format("{}{}{}", i > 0 ? ", " : "", upstream.name,
                       notes.empty() ? std::string() : fmt::format(" ({})", fmt::join(notes, ", ")));
  }
  return out;
}

}  // namespace

std::string format_metadata(const RelayMetadata& metadata) {
  // Members in the order of the record, not sorted.
  nlohmann::ordered_json document = {
      {"pid", metadata.pid ? nlohmann::ordered_json(*metadata.pid) : nlohmann::ordered_json(nullptr)},
      {"port", metadata.port},
      {"upstream", metadata.upstream},
      {"api_key_env", metadata.api_key_env},
  };
  // A relay of one upstream keeps the layout it always had.
  if (!metadata.upstreams.empty()) {
    document["upstreams"] = upstreams_json(metadata.upstreams);
    if (metadata.long_context_at) document["long_context_at"] = *metadata.long_context_at;
    if (metadata.key_fingerprint) document["key_fingerprint"] = *metadata.key_fingerprint;
  }
  // Only '"', '\\' and control characters are escaped; '/' and UTF-8 stay as written, so the file
  // shows the upstream the way the user gave it.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::optional<RelayMetadata>> read_metadata(uint16_t port) {
  auto path = metadata_file(port);
  if (!path) return propagate(path);
  struct stat info;
  if (::stat(path->c_str(), &info) != 0) return std::optional<RelayMetadata>();
  auto text = read_private_file(*path);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", display(path->string()))));
  auto metadata = parse_metadata(*text);
  if (!metadata) return std::unexpected(std::move(metadata.error()).context(fmt::format("parsing {}", display(path->string()))));
  return std::optional<RelayMetadata>(std::move(*metadata));
}

Result<> write_metadata(const RelayMetadata& metadata) {
  auto path = metadata_file(metadata.port);
  if (!path) return propagate(path);
  return with_context(replace_private_file(*path, format_metadata(metadata)),
                      [&] { return fmt::format("writing {}", display(path->string())); });
}

std::string_view to_string(RelayPortState::Kind kind) {
  using Kind = RelayPortState::Kind;
  switch (kind) {
    case Kind::Free: return "free";
    case Kind::Running: return "running";
    case Kind::External: return "external";
    case Kind::OtherUser: return "other-user";
    case Kind::Stale: return "stale";
    case Kind::Starting: return "starting";
    case Kind::Inconsistent: return "inconsistent";
    case Kind::Unreadable: return "unreadable";
  }
  return "unknown";
}

std::optional<uint32_t> RelayPortState::pid() const {
  if (recorded_pid) return recorded_pid;
  return metadata ? metadata->pid : std::nullopt;
}

bool RelayPortState::serves(const ProviderProfile& provider) const {
  return !metadata || (metadata->port == port && metadata->upstream == provider.upstream &&
                       metadata->api_key_env == provider.api_key_env);
}

std::string RelayPortState::summary() const {
  std::string routes;
  if (metadata && !metadata->upstreams.empty()) routes = " upstreams: " + upstreams_text(metadata->upstreams);
  if (recorded_pid && listening) return fmt::format("running managed pid={} port={}{}", *recorded_pid, port, routes);
  if (recorded_pid) return fmt::format("stale pid={} port={}{}", *recorded_pid, port, routes);
  if (listening) return fmt::format("running external port={}", port);
  return fmt::format("not running port={}", port);
}

std::string RelayPortState::to_json() const {
  using nlohmann::ordered_json;
  auto or_null = [](const auto& value) { return value ? ordered_json(*value) : ordered_json(nullptr); };
  ordered_json document = {
      {"state", to_string(kind)},
      {"port", port},
      {"pid", or_null(pid())},
      {"upstream", metadata ? ordered_json(metadata->upstream) : ordered_json(nullptr)},
      {"api_key_env", metadata ? ordered_json(metadata->api_key_env) : ordered_json(nullptr)},
      {"started_at", started_at ? ordered_json(utc_text(*started_at)) : ordered_json(nullptr)},
  };
  if (metadata && !metadata->upstreams.empty()) document["upstreams"] = upstreams_json(metadata->upstreams);
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RelayPortState read_relay_port(uint16_t port) {
  RelayPortState state{.port = port};
  auto pid_path = pid_file(port);
  if (pid_path) {
    state.recorded_pid = read_pid(*pid_path);
    if (auto metadata = read_metadata(port)) {
      state.metadata = std::move(*metadata);
    } else {
      state.metadata_error = std::move(metadata.error());
    }
  }
  state.listening = probe_port(port);
  if (state.listening) state.listener_owner = platform::loopback_listener_owner(port);
  if (auto pid = state.pid(); pid && pid_path && recorded_relay(*pid, *pid_path)) {
    state.recorded_alive = true;
    state.started_at = platform::process_start_time(static_cast<pid_t>(*pid));
  }
  state.kind = classify(state);
  return state;
}

std::string relay_status(uint16_t port) { return read_relay_port(port).summary(); }

std::string relay_status_json(uint16_t port) { return read_relay_port(port).to_json(); }

}  // namespace varnel
