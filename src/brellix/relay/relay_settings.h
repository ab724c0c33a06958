#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callers.h"
#include "host_guard.h"
#include "redis_counters.h"
#include "usage_limits.h"
#include "relay_defaults.h"

namespace brellix {

/// What a request moved to an upstream is for: any failure of another (`Fallback`), a request too
/// long for the others (`LongContext`), or only the models it lists (`None`).
enum class UpstreamRole { Fallback, LongContext, None };

/// One model server as the settings name it: `--upstream` gives one, a routes file several, the
/// first of them the primary.
struct UpstreamSettings {
  /// Unique among the upstreams; in records, metrics and messages.
  std::string name;
  /// Base URL without a trailing slash.
  std::string url;
  /// The key sent to it; empty for a server that wants none (or, with `--upstream` alone, when the
  /// callers' own keys are forwarded).
  std::string key;
  /// The variable the key came from, for messages.
  std::string key_env;
  /// What a request moved here is sent as; empty: the request's own model.
  std::string model;
  /// The models it serves; empty: its own model list says.
  std::vector<std::string> models;
  /// A quirk set asked for by name; empty: chosen by the host.
  std::string quirks;
  UpstreamRole role = UpstreamRole::Fallback;
  /// The window of its models in tokens, when known: what the long-context route measures against.
  uint32_t context_window = 0;
};

/// Everything the relay serves with, as the command line and environment set it; read by the
/// server, the connection loop's limits and every stream job.
struct RelaySettings {
  /// The numeric address the relay listens on: "127.0.0.1" unless `--listen` names another,
  /// IPv6 without brackets.
  std::string listen_host = "127.0.0.1";
  /// 0 picks a free port.
  uint16_t port = 0;
  /// Base URL without a trailing slash; requests go to `{upstream}/chat/completions`.
  std::string upstream;
  /// The relay's own key (BRELLIX_API_KEY): callers must present it and it is the upstream key.
  /// Empty: the caller's bearer token is forwarded upstream.
  std::string api_key;
  /// Longest silence towards the client while the upstream is quiet.
  std::chrono::milliseconds keepalive = relay_defaults::keepalive;
  /// How long the upstream may send nothing at all before the response fails.
  std::chrono::milliseconds upstream_idle = relay_defaults::upstream_idle;
  /// How long a client may take to send one request's whole head.
  std::chrono::milliseconds header_timeout = relay_defaults::header_timeout;
  /// The largest request body accepted; larger ones are answered 413.
  uint64_t max_body_bytes = relay_defaults::max_body_bytes;
  /// Streams open at once; the next request is answered 503.
  size_t max_streams = relay_defaults::max_streams;
  /// Connections open at once.
  size_t max_connections = relay_defaults::max_connections;
  /// How long a client may take nothing of an answer before it counts as gone.
  std::chrono::milliseconds write_timeout{30000};
  /// When set (BRELLIX_CALLER_TOKEN), callers must present it instead of `api_key`; it is never sent
  /// upstream.
  std::string caller_token;
  /// Where the log goes instead of standard output (BRELLIX_LOG_FILE), and the usage records
  /// (BRELLIX_USAGE_FILE); each empty when not asked for.
  std::string log_file;
  std::string usage_file;
  /// The size past which those files rotate.
  uint64_t rotate_bytes = relay_defaults::rotate_bytes;
  /// One line per caller (`NAME sha256:HEX [admin] [rpm=N] ...`); when set, it alone says who may call
  /// (`gate()` says how the relay admits callers).
  std::string keys_file;
  /// The name clients use for a relay on a non-loopback listener, checked against `Host`.
  std::string public_host;
  /// Where `GET /metrics` is served; no metrics listener when `metrics_host` is empty.
  std::string metrics_host;
  uint16_t metrics_port = 0;
  /// After SIGTERM, how long open streams may run on before they are ended; zero stops at once.
  std::chrono::milliseconds drain{0};
  /// The host quirk set asked for by name (BRELLIX_QUIRKS), a known one; empty: chosen by the
  /// upstream's host.
  std::string quirks;
  /// Streams one caller of the keys file may have open at once; 0: a quarter of `max_streams`.
  size_t max_streams_per_caller = 0;
  /// A keys file that names no callers is taken instead of refused.
  bool allow_empty_keys = false;
  /// Numeric addresses of proxies whose X-Forwarded-For names the client (`--trusted-proxy`).
  std::vector<std::string> trusted_proxies;
  /// The upstreams of a routes file (`--routes`), the primary first; empty with `--upstream`, whose
  /// one upstream `upstream`, `api_key` and `quirks` describe.
  std::vector<UpstreamSettings> routes;
  /// With routes: the share of the primary's window past which a request goes to the long-context
  /// upstream at once; 0 leaves it to the primary's own refusal.
  double long_context_at = 0;
  /// Where every replica counts its callers' requests and tokens (`--redis`); without it, each
  /// replica counts its own.
  std::optional<RedisAddress> redis;
  /// What a request meets while Redis does not answer.
  CountsDown redis_down = CountsDown::Open;

  /// Who may call, and the secrets that decide it.
  operator CallerRules() const {
    size_t per_caller = max_streams_per_caller != 0 ? max_streams_per_caller : std::max<size_t>(1, max_streams / 4);
    return CallerRules{.keys_file = keys_file,
                       .api_key = api_key,
                       .caller_token = caller_token,
                       .allow_empty_keys = allow_empty_keys,
                       .streams_per_caller = static_cast<uint32_t>(std::min<size_t>(per_caller, UINT32_MAX))};
  }
  Gate gate() const { return CallerRules(*this).gate(); }
  /// The names the listener answers to.
  HostRules host_rules() const { return HostRules{listen_host, public_host}; }
};

}  // namespace brellix
