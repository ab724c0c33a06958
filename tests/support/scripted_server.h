#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brellix::testing {

/// A TCP server on 127.0.0.1 that reads each request's head, keeps its first line, sends one fixed
/// answer and closes the connection. A stand-in for an HTTP proxy (a request for another host
/// reaches it with that host's absolute URL in the request line) or for a server that answers
/// with hostile bytes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT", the form proxy variables take.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The first line of every request head so far, "POST http://host/v1/chat/completions HTTP/1.1".
  std::vector<std::string> request_lines() const;
  /// Waits until at least `count` request heads have come in; false on timeout.
  bool wait_requests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void answer(int fd);

  std::string answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace brellix::testing
