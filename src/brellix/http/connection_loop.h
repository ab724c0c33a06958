#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_defaults.h"
#include "client_connection.h"
#include "error.h"
#include "http_request.h"
#include "http_response.h"
#include "worker_pool.h"

namespace brellix {

using varnel::Result;

/// What a router makes of a request's head.
struct Routing {
  /// An answer to send at once (the body is read past); nothing when the request goes to `serve`.
  std::optional<FixedAnswer> answer;
  /// What the router learnt of the request (its caller, say), handed back to `serve` with it.
  std::any ticket;
};

/// What the connection loop asks of whoever serves the requests.
class RequestRouter {
 public:
  virtual ~RequestRouter() = default;
  /// On the loop's thread, once a head is in. Logs the requests it answers.
  virtual Routing route(const RequestHead& head) = 0;
  /// The answer, logged, to a request the loop gives up on: too large, malformed, too slow.
  virtual FixedAnswer refuse(const RequestHead& head, int status, std::string_view message) = 0;
  /// On a worker thread: answers a whole request, then hands the connection back with
  /// `ConnectionLoop::resume`, to carry another request or to be closed.
  virtual void serve(std::unique_ptr<ClientConnection> connection, RequestHead head, std::string body,
                     std::any ticket) = 0;
  /// Whether a request for `serve` is a short call with a bounded answer (a model list): it goes to
  /// the loop's second pool, so that any number of them never take a stream's place.
  virtual bool is_short_call(const RequestHead&) const { return false; }
};

/// The connection loop's limits.
struct LoopSettings {
  uint64_t max_body = relay_defaults::max_body_bytes;
  /// From a request's first byte to the end of its head; for a new connection, from its accept.
  std::chrono::milliseconds header_timeout = relay_defaults::header_timeout;
  /// A connection between requests may stay this long without sending anything.
  std::chrono::milliseconds idle_timeout{120000};
  /// A body, or a fixed answer being written, may stall this long.
  std::chrono::milliseconds stall_timeout{30000};
  /// From a request's first byte to the end of its body, however the bytes trickle in.
  std::chrono::milliseconds request_timeout{120000};
  /// Connections open at once, streaming ones included; past it the one idle longest after an
  /// answer is closed to make room, or the new connection is answered 503 and closed.
  size_t max_connections = relay_defaults::max_connections;
};

/// The relay's front: one thread that accepts connections and reads requests with poll(), so
/// that an idle or slow client costs a file descriptor and a few bytes, never a thread. Complete
/// requests go to workers; a connection comes back here between requests.
class ConnectionLoop {
 public:
  /// Streams run on `workers`, the router's short calls on `short_calls`.
  ConnectionLoop(LoopSettings settings, RequestRouter& router, WorkerPool& workers, WorkerPool& short_calls);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  /// Listens on 127.0.0.1:`port` (0 picks a free port) and returns the port bound.
  Result<uint16_t> bind(uint16_t port) { return bind("127.0.0.1", port); }
  /// Listens on `host`, a numeric IPv4 or IPv6 address (without brackets).
  Result<uint16_t> bind(const std::string& host, uint16_t port);
  /// Serves until `stop`, then closes the listener and every connection it holds; an error when
  /// it cannot go on serving (poll fails), which leaves the relay useless.
  Result<void> run();
  /// From any thread.
  void stop();
  /// From any thread: from now on, a connection waiting between requests is closed, so that a
  /// load balancer sends its next request elsewhere; new connections are still read.
  void close_idle();
  /// Connections open at the last pass, streaming ones included.
  size_t open_connections() const { return open_connections_; }
  /// From any thread: takes back a connection whose answer is complete, to read its next
  /// request, or (`keep_alive` false) to close it without losing what was written.
  void resume(std::unique_ptr<ClientConnection> connection, bool keep_alive);

 private:
  struct Entry;

  void wake();
  void accept_all();
  /// Whether a place was made for a new connection, will be by the next pass, or cannot be: every
  /// connection is busy with a request.
  enum class Room { Made, Later, None };
  Room close_oldest_idle();
  void turn_away(int fd);
  void add(std::unique_ptr<ClientConnection> connection, bool fresh, bool keep_alive);
  void on_readable(Entry& entry);
  void on_writable(Entry& entry);
  void parse(Entry& entry);
  void finish_request(Entry& entry);
  void answer(Entry& entry, const FixedAnswer& fixed, bool keep_alive, bool head_only = false);
  void linger(Entry& entry);
  void expire(Entry& entry, std::chrono::steady_clock::time_point now);

  LoopSettings settings_;
  RequestRouter& router_;
  WorkerPool& workers_;
  WorkerPool& short_calls_;
  int listener_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  /// A byte is in the wake-up pipe, or about to be: later wake-ups need not write another.
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closing_idle_{false};
  std::atomic<size_t> open_connections_{0};
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::vector<std::unique_ptr<Entry>> entries_;
  std::mutex resumed_mutex_;
  std::vector<std::pair<std::unique_ptr<ClientConnection>, bool>> resumed_;
  bool running_ = true;
  /// Passes of the loop so far.
  uint64_t passes_ = 0;
};

}  // namespace brellix
