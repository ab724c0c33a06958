#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <sys/socket.h>
#include <sys/uio.h>

#include "error.h"
#include "files.h"

namespace varnel {

class HttpAnswer;

/// The send(2) flag that keeps a peer's hang-up from raising SIGPIPE, where the system has one; on
/// macOS, which has none, the socket takes SO_NOSIGPIPE (`spare_sigpipe`) or the process ignores
/// SIGPIPE instead.
#ifdef MSG_NOSIGNAL
inline constexpr int send_no_sigpipe = MSG_NOSIGNAL;
#else
inline constexpr int send_no_sigpipe = 0;
#endif

/// After a gather write of `parts[next...]` that took `sent` bytes: the index of the first part not
/// sent whole, that part trimmed to what is left of it.
size_t skip_sent(std::span<iovec> parts, size_t next, size_t sent);

/// Makes a peer's hang-up on `fd` fail a send with EPIPE rather than raise SIGPIPE, on a system whose
/// send(2) has no flag for it; elsewhere `send_no_sigpipe` does it.
void spare_sigpipe(int fd);

// A plain HTTP/1.1 client's moving parts, shared by the launcher's requests below and the relay's
// transport to a model server on loopback: the connection, the send and the read loop. What their
// endings mean, and how to word them, is the caller's.

/// A TCP connection to `host` (a name or an address) port `port` (digits), made within `timeout`
/// to the first address the name resolves to that takes one; close-on-exec, without Nagle's delay
/// and sparing SIGPIPE. Its sends and reads block at most `tick` each, so that the loops below run
/// their `on_tick` at least that often. `on_wait`, when given, runs every tick the connection
/// waits; its false stops the wait, and the handle is then empty. The error names what failed:
/// "cannot resolve HOST: ...", "no connection to HOST port PORT within N ms",
/// "cannot connect to HOST port PORT: Connection refused".
Result<Fd> connect_tcp(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds tick, const std::function<bool()>& on_wait = nullptr);

/// How a send or a read loop ended.
enum class TransferEnd {
  Whole,     ///< everything sent; the answer whole
  Stopped,   ///< `on_tick` or one of the answer's callbacks said so
  Refused,   ///< the answer's bytes were refused: `HttpAnswer::fault`
  Closed,    ///< the peer closed the connection before the answer was whole
  Failed,    ///< a send or read failed with `error`
  TimedOut,  ///< the deadline passed
};

struct Transfer {
  TransferEnd end = TransferEnd::Whole;
  /// The errno of a failed send or read.
  int error = 0;
  /// Whether any byte of an answer came.
  bool received = false;
};

/// Sends `parts` whole on a socket from `connect_tcp`, running `on_tick` every tick the socket
/// stays full, until `deadline` when there is one.
Transfer send_all(int fd, std::span<iovec> parts, const std::function<bool()>& on_tick,
                  std::optional<std::chrono::steady_clock::time_point> deadline);

/// Reads `answer` from a socket from `connect_tcp` until it is whole, refused or stopped, the peer
/// closes, or `deadline` passes when there is one. `on_tick` runs after every read that leaves the
/// answer unfinished, and every tick the socket is silent.
Transfer read_answer(int fd, HttpAnswer& answer, const std::function<bool()>& on_tick,
                     std::optional<std::chrono::steady_clock::time_point> deadline);

/// A TCP connection to 127.0.0.1:`port` made within `timeout`, as `connect_tcp` makes one; an empty
/// handle when it cannot be had.
Fd connect_loopback(uint16_t port, std::chrono::milliseconds timeout);

/// Whether a TCP connection to 127.0.0.1:`port` succeeds within `timeout`; the connection is closed at
/// once without sending anything.
bool probe_port(uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

/// Whether a TCP connection to the host and port of an http(s) URL succeeds within `timeout`, trying
/// each address the name resolves to; nothing is sent.
bool probe_url(std::string_view url, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

/// Sends `request` (a whole HTTP/1.1 request) to 127.0.0.1:`port` and gives the status code of the
/// answer; absent when its head does not arrive within `timeout` all told.
std::optional<int> loopback_http_status(uint16_t port, std::string_view request, std::chrono::milliseconds timeout);

/// The status and body of an HTTP/1.1 answer; the body with any chunked framing removed.
struct HttpReply {
  int status = 0;
  std::string body;
};

/// Sends one `method` request to an http:// `url` (its host, port and path) and reads the whole answer
/// within `timeout`. `headers` are extra header lines, each ending in CRLF; a non-empty `body` goes as
/// JSON. An answer whose body outgrows `max_body` is refused, unless its status is an error (400 or
/// above): that body is cut at `max_body`, so that the status still tells what went wrong. The
/// client never uses a proxy, whatever the environment says: its requests go to loopback or to a
/// model server the user named. An https:// URL is refused; varnel asks one through libcurl.
Result<HttpReply> http_request(std::string_view method, std::string_view url, std::string_view headers,
                               std::string_view body, std::chrono::milliseconds timeout,
                               size_t max_body = 8 << 20);

/// Sends `request` (a whole HTTP/1.1 request) to 127.0.0.1:`port` and reads the answer until it is
/// whole (sized, chunked or ended by the close), `enough` holds for the body so far, or `timeout`
/// passes, which is an error. For a caller that wants the body of its own relay over loopback,
/// where a plain socket does what a library would at none of its cost.
/// Its body is bounded by `max_body` as `http_request`'s is.
Result<HttpReply> loopback_http_exchange(uint16_t port, std::string_view request,
                                         std::chrono::milliseconds timeout,
                                         const std::function<bool(std::string_view)>& enough = nullptr,
                                         size_t max_body = 8 << 20);

}  // namespace varnel
