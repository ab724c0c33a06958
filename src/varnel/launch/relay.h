#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "files.h"
#include "process.h"
#include "provider.h"
#include "route_target.h"
#include "relay_port.h"
#include "state_dir.h"

namespace varnel {

/// What the launch asks of the relay manager.
struct RelayRequest {
  std::string relay_bin;
  ProviderProfile provider;
  uint16_t port = 0;
  /// For a provider without a key, or a relay of several upstreams: what callers must present
  /// instead; never sent upstream.
  std::optional<std::string> caller_token;
  /// The upstreams of a relay that serves several, `provider` first; empty for one.
  std::vector<RouteTarget> routes;
  std::optional<double> long_context_at;
};

/// What the port's metadata records for a relay started for `request`.
RelayMetadata relay_metadata(const RelayRequest& request, std::optional<uint32_t> pid);

/// A claim on a port's pid and metadata files while a relay starts; unless committed, the files are
/// removed when the reservation goes away.
class RelayReservation {
 public:
  static Result<RelayReservation> create(const RelayRequest& request, std::filesystem::path pid_path);

  RelayReservation(RelayReservation&& other) noexcept;
  RelayReservation& operator=(RelayReservation&&) = delete;
  RelayReservation(const RelayReservation&) = delete;
  ~RelayReservation();

  /// Writes the pid file, then the metadata naming the same pid.
  Result<> record_pid(uint32_t pid, const RelayRequest& request);

  std::filesystem::path metadata_path;
  std::filesystem::path pid_path;
  bool committed = false;

 private:
  RelayReservation(std::filesystem::path metadata, std::filesystem::path pid)
      : metadata_path(std::move(metadata)), pid_path(std::move(pid)) {}
};

/// The outcome of `ensure_relay`.
struct RelayState {
  enum class Kind { Started, AlreadyRunning };
  Kind kind;
  std::optional<uint32_t> pid;  ///< always set for Started; absent for an external relay
  uint16_t port;
  /// The managed relay that was stopped before this start because it held another API key, or
  /// served other upstreams.
  std::optional<uint32_t> replaced;
  bool replaced_for_routes = false;

  /// "started (pid=…, port=…)", "already running (pid=…, port=…)" or "already running (external, port=…)".
  std::string display() const;
  /// The line that says why a running relay was replaced, when one was.
  std::optional<std::string> replacement_note() const;
};

/// Makes sure a relay for the request listens on its port, starting one when none does.
Result<RelayState> ensure_relay(const RelayRequest& request);

/// Waits until the just started relay accepts connections, at most 10 s.
Result<> wait_healthy(Child& child, uint16_t port, const std::filesystem::path& log_path);

/// Stops the managed relay on the port: "stopped pid=… port=…" or "not running port=…".
Result<std::string> stop_relay(uint16_t port);

/// The relay executable: beside the running varnel for a bare name, else along PATH.
Result<std::filesystem::path> resolve_relay_bin(const std::string& relay_bin);

/// Runs the relay's print mode for the provider, its output going straight to the terminal.
Result<> print_relay_config(const std::string& relay_bin, const ProviderProfile& provider);

/// Trims, drops trailing slashes, checks the scheme and makes the URL end in "/v1".
Result<std::string> normalize_relay_base_url(std::string_view url);

}  // namespace varnel
