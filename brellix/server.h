#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"
#include "host_quirks.h"

namespace brellix {

using varnel::Result;

/// What the relay serves with, from its options.
struct RelayConfig {
  /// Base URL without a trailing slash; requests go to `{upstream}/chat/completions`.
  std::string upstream;
  /// When set, callers must present it and it is the upstream key; else callers' tokens go upstream.
  std::string api_key;
  std::chrono::milliseconds keepalive{15000};
  std::chrono::milliseconds upstream_idle{300000};
  std::chrono::milliseconds header_timeout{10000};
  uint64_t max_body_bytes = 64ull * 1024 * 1024;
};

/// The local HTTP side: serves `POST /v1/responses` on 127.0.0.1 and relays each request upstream.
class Relay {
 public:
  explicit Relay(RelayConfig config);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// Binds 127.0.0.1:`port` (0 picks a free port) and returns the port bound.
  Result<uint16_t> bind(uint16_t port);
  /// Serves until `stop`; returns once the open streams have ended (true), or after about a
  /// second with some still open (false).
  bool serve();
  /// Stops accepting, and makes every open stream end promptly with `response.failed`.
  void stop();

  const HostQuirks& quirks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brellix
