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
  struct Options {
    /// Asked of every client (requirepass), and put in `url()`.
    std::string password;
    /// Listening on a socket in its folder alone, with no TCP port.
    bool unix_socket = false;
  };

  explicit RedisServer(Options options);
  RedisServer() : RedisServer(Options{}) {}

  /// Whether it answers; `failure()` says why not.
  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }
  uint16_t port() const { return port_; }
  /// How a client finds it: redis://[:PASSWORD@]127.0.0.1:PORT, or unix:///PATH.
  std::string url() const;

  /// Kills it at once, as a crash would, and waits until it is gone.
  void kill();
  /// Starts it again on the same port, empty; true once it answers.
  bool restart();

 private:
  bool start();

  Options options_;
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool running_ = false;
  std::string failure_;
};

}  // namespace brellix::testing
