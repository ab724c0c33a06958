#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"

namespace brellix::testing {

/// A redis-server of the test's own on a free loopback port, with nothing saved to disk; killed when
/// the test lets go of it.
class RedisServer {
 public:
  RedisServer();

  /// Whether it answers; `failure()` says why not.
  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }
  uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  /// Kills it at once, as a crash would, and waits until it is gone.
  void kill();
  /// Starts it again on the same port, empty; true once it answers.
  bool restart();

 private:
  bool start();

  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool running_ = false;
  std::string failure_;
};

}  // namespace brellix::testing
