#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "error.h"
#include "relay_settings.h"
#include "upstream.h"

namespace brellix {

using varnel::Result;

/// The HTTP side: serves `POST /v1/responses` on its listener (127.0.0.1 unless told otherwise)
/// and relays each request upstream; `GET /metrics` on a listener of its own when asked.
class Relay {
 public:
  explicit Relay(RelaySettings settings);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// Reads the keys file, when the settings name one. On failure the table in force (none, at
  /// start) stays; returns how many callers the new table holds.
  Result<size_t> load_keys();
  /// Binds the settings' address and port and returns the port bound; the metrics listener too.
  Result<uint16_t> bind();
  /// The metrics listener's port, once bound; 0 without one.
  uint16_t metrics_port() const;
  /// Serves until `stop`; returns once the open streams have ended (true), or after about a
  /// second with some still open (false). An error when serving failed and the relay must end.
  Result<bool> serve();
  /// Stops accepting, and makes every open stream end promptly with `response.failed`.
  void stop();
  /// Begins a drain: `/readyz` answers 503, new requests 503 with `Connection: close`, idle
  /// connections close; open streams go on.
  void drain();
  /// Waits until no stream is open or `timeout` passes; true when none is.
  bool wait_streams(std::chrono::milliseconds timeout);

  /// The primary upstream: with one alone, where every stream goes.
  const Upstream& upstream() const;
  /// Every upstream, the primary first.
  const std::vector<Upstream>& upstreams() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brellix
