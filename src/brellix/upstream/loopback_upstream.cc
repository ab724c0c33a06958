#include "loopback_upstream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <http_parser.h>

#include "net.h"
#include "platform.h"
#include "loopback.h"
#include "text.h"

namespace brellix {

using varnel::fail;
using varnel::equal_ignoring_case;
using varnel::Fd;

namespace {

using Clock = std::chrono::steady_clock;

// Connections kept for the next request; more than a relay's busiest moment rarely needs.
constexpr size_t max_idle = 64;
// What one read takes from the socket: a burst of chunks is handed on in pieces this large.
constexpr size_t read_size = 64 * 1024;
// A status line and headers longer than this are no model server's answer.
constexpr size_t max_header_bytes = 64 * 1024;
// Informational answers before the real one; a server that sends more would hold the call forever.
constexpr int max_informational = 8;

timeval as_timeval(std::chrono::milliseconds duration) {
  auto ms = std::max<long long>(duration.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// A new connection to `target` within `timeout`, blocking, with reads and writes that give up
// after a tick so that the handlers run while the server is silent. A server whose backlog is full
// lets a connection wait for seconds: the tick handler runs meanwhile too, and an empty handle says
// it stopped the call.
Result<Fd> connect_to(const LoopbackTarget& target, std::chrono::milliseconds timeout, UpstreamHandlers& handlers) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found); rc != 0) {
    return fail("cannot resolve {}: {}", target.host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int error = 0;
  bool timed_out = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd sock = varnel::platform::open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (!sock) {
      error = errno;
      continue;
    }
    int fd = sock.get();
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = errno;
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, handlers.tick.count())));
        if (ready > 0 || (ready < 0 && errno != EINTR) || left.count() <= 0) break;
        if (ready == 0 && handlers.on_tick && !handlers.on_tick()) return Fd();
      }
      if (ready <= 0) {
        timed_out = ready == 0;
        error = ready < 0 ? errno : ETIMEDOUT;
        continue;
      }
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) continue;
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    timeval wait = as_timeval(handlers.tick);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    varnel::spare_sigpipe(fd);
    return sock;
  }
  if (timed_out) return fail("no connection to {} port {} within {} ms", target.host, target.port, timeout.count());
  return fail("cannot connect to {} port {}: {}", target.host, target.port, std::strerror(error));
}

// One answer as http-parser reads it: the head's status and the two headers the caller hears,
// then the body, handed on as it comes. Informational (1xx) answers are passed over.
struct Answer {
  UpstreamHandlers* handlers = nullptr;
  UpstreamResult result;
  bool informational = false;
  int informational_seen = 0;
  bool complete = false;
  bool keep_alive = false;
  size_t header_bytes = 0;
  std::string field, value;
  bool in_value = false;
  std::string retry_after, content_type;

  void end_header() {
    if (equal_ignoring_case(field, "retry-after")) retry_after = value;
    else if (equal_ignoring_case(field, "content-type")) content_type = value;
    field.clear();
    value.clear();
    in_value = false;
  }

  static Answer& of(http_parser* parser) { return *static_cast<Answer*>(parser->data); }
  // Stops the parser where it stands; the call ends as stopped by a handler.
  static int abort(http_parser* parser) {
    of(parser).result.aborted = true;
    http_parser_pause(parser, 1);
    return 0;
  }

  static int on_message_begin(http_parser* parser) {
    Answer& answer = of(parser);
    answer.retry_after.clear();
    answer.content_type.clear();
    answer.header_bytes = 0;
    return 0;
  }
  static int on_header_field(http_parser* parser, const char* at, size_t length) {
    Answer& answer = of(parser);
    if (answer.in_value) answer.end_header();
    return answer.count(length) ? (answer.field.append(at, length), 0) : 1;
  }
  static int on_header_value(http_parser* parser, const char* at, size_t length) {
    Answer& answer = of(parser);
    answer.in_value = true;
    return answer.count(length) ? (answer.value.append(at, length), 0) : 1;
  }
  static int on_headers_complete(http_parser* parser) {
    Answer& answer = of(parser);
    if (answer.in_value) answer.end_header();
    answer.informational = parser->status_code < 200;
    if (answer.informational) {
      // Stopped without `aborted`: the exchange reports it as a fault of the answer.
      if (++answer.informational_seen > max_informational) http_parser_pause(parser, 1);
      return 0;
    }
    answer.result.status = parser->status_code;
    const auto& on_status = answer.handlers->on_status;
    if (on_status && !on_status(answer.result.status, answer.retry_after, answer.content_type)) return abort(parser);
    return 0;
  }
  static int on_body(http_parser* parser, const char* at, size_t length) {
    Answer& answer = of(parser);
    const auto& on_body = answer.handlers->on_body;
    if (on_body && !on_body(std::string_view(at, length))) return abort(parser);
    return 0;
  }
  static int on_message_complete(http_parser* parser) {
    Answer& answer = of(parser);
    if (answer.informational) return 0;
    answer.complete = true;
    answer.keep_alive = http_should_keep_alive(parser) != 0;
    // Whatever follows belongs to no request of ours.
    http_parser_pause(parser, 1);
    return 0;
  }

  bool count(size_t length) {
    header_bytes += length;
    return header_bytes <= max_header_bytes;
  }
};

const http_parser_settings parser_settings = [] {
  http_parser_settings settings{};
  settings.on_message_begin = Answer::on_message_begin;
  settings.on_header_field = Answer::on_header_field;
  settings.on_header_value = Answer::on_header_value;
  settings.on_headers_complete = Answer::on_headers_complete;
  settings.on_body = Answer::on_body;
  settings.on_message_complete = Answer::on_message_complete;
  return settings;
}();

// How one exchange on one connection ended.
enum class Ending {
  Done,
  // The connection was a kept one that the server had closed before a byte of an answer came: the
  // request can go again on a new one.
  Stale,
};

struct Exchange {
  Ending ending = Ending::Done;
  bool reusable = false;
};

bool is_hang_up(int error) { return error == EPIPE || error == ECONNRESET || error == ECONNABORTED; }

// Sends `head` and `body` on `fd`, running the tick handler whenever the socket stays full for a
// tick. Gives the errno that ended it, or 0.
int send_request(int fd, std::string_view head, std::string_view body, UpstreamHandlers& handlers, bool& stopped) {
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(body.data()), body.size()}};
  size_t next = 0;
  while (next < parts.size()) {
    if (parts[next].iov_len == 0) {
      ++next;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts.data() + next;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(parts.size() - next);
    ssize_t sent = ::sendmsg(fd, &message, varnel::send_no_sigpipe);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (handlers.on_tick && !handlers.on_tick()) {
        stopped = true;
        return 0;
      }
      continue;
    }
    next = varnel::skip_sent(parts, next, static_cast<size_t>(sent));
  }
  return 0;
}

Result<Exchange> exchange(int fd, bool reused, std::string_view head, std::string_view body, UpstreamHandlers& handlers,
                          UpstreamResult& result) {
  bool stopped = false;
  const int send_error = send_request(fd, head, body, handlers, stopped);
  if (send_error != 0) {
    if (reused && is_hang_up(send_error)) return Exchange{Ending::Stale};
    // A server may answer before it has read the whole request (a body too large for it) and hang
    // up: that answer is read all the same.
    if (!is_hang_up(send_error)) return fail("sending the request failed: {}", std::strerror(send_error));
  }
  if (stopped) {
    result.aborted = true;
    return Exchange{};
  }

  Answer answer;
  answer.handlers = &handlers;
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  parser.data = &answer;
  char buffer[read_size];
  bool received = false;
  for (;;) {
    ssize_t got = ::recv(fd, buffer, read_size, 0);
    if (got > 0) {
      received = true;
      size_t used = http_parser_execute(&parser, &parser_settings, buffer, static_cast<size_t>(got));
      auto error = HTTP_PARSER_ERRNO(&parser);
      if (answer.result.aborted) {
        result = answer.result;
        return Exchange{};
      }
      if (answer.informational_seen > max_informational) {
        return fail("the upstream sent more than {} informational answers", max_informational);
      }
      if (answer.complete) {
        result = answer.result;
        // Bytes after the answer would be read as the next request's.
        return Exchange{Ending::Done, answer.keep_alive && used == static_cast<size_t>(got)};
      }
      if (error != HPE_OK) {
        if (error == HPE_CB_header_field || error == HPE_CB_header_value) {
          return fail("the upstream's answer has more than {} bytes of headers", max_header_bytes);
        }
        return fail("the upstream's answer is not HTTP/1.1: {}", http_errno_description(error));
      }
    } else if (got == 0) {
      if (!received && reused) return Exchange{Ending::Stale};
      // The end of a body that runs to the connection's close; any other answer is cut short.
      http_parser_execute(&parser, &parser_settings, nullptr, 0);
      if (answer.result.aborted) {
        result = answer.result;
        return Exchange{};
      }
      if (answer.complete) {
        result = answer.result;
        return Exchange{};
      }
      if (!received && send_error != 0) return fail("sending the request failed: {}", std::strerror(send_error));
      if (!received) return fail("the upstream closed the connection without answering");
      return fail("the upstream closed the connection before its answer was whole");
    } else if (errno == ECONNRESET && !received && reused) {
      return Exchange{Ending::Stale};
    } else if (errno == ECONNRESET && !received && send_error != 0) {
      return fail("sending the request failed: {}", std::strerror(send_error));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail("reading the answer failed: {}", std::strerror(errno));
    }
    // After every read, and every tick the server is silent.
    if (handlers.on_tick && !handlers.on_tick()) {
      answer.result.aborted = true;
      result = answer.result;
      return Exchange{};
    }
  }
}

}  // namespace

std::optional<LoopbackTarget> loopback_target(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !equal_ignoring_case(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  size_t authority_end = std::min(url.find('/'), url.size());
  std::string_view authority = url.substr(0, authority_end);
  std::string_view path = url.substr(authority_end);
  if (authority.find_first_of("@%?#") != std::string_view::npos || path.find('#') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = authority, port = "80";
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
  // Names under localhost are left to libcurl, which resolves them to loopback itself; the system's
  // resolver may not.
  bool address = host.find_first_not_of("0123456789.") == std::string_view::npos || host.find(':') != std::string_view::npos;
  if (!(address || equal_ignoring_case(host, "localhost")) || !varnel::is_loopback_host(host)) return std::nullopt;
  return LoopbackTarget{std::string(host), std::string(port), std::string(authority),
                        path.empty() ? std::string("/") : std::string(path)};
}

Fd LoopbackUpstream::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->key != key) continue;
    Fd fd = std::move(it->fd);
    idle_.erase(std::next(it).base());
    return fd;
  }
  return Fd();
}

void LoopbackUpstream::give(std::string key, Fd fd) {
  std::lock_guard lock(mutex_);
  if (idle_.size() >= max_idle) idle_.erase(idle_.begin());
  idle_.push_back({std::move(key), std::move(fd)});
}

Result<UpstreamResult> LoopbackUpstream::post_streaming(const UpstreamRequest& request, UpstreamHandlers& handlers) {
  auto found = loopback_target(request.url);
  if (!found) return fail("not a plain http URL on loopback: {}", request.url);
  const LoopbackTarget& target = *found;
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: brellix/" BRELLIX_VERSION
      "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: {}\r\n",
      target.path, target.authority, request.body.size());
  if (!request.bearer.empty()) head += fmt::format("Authorization: Bearer {}\r\n", request.bearer);
  head += "\r\n";

  // A socket's read and write timeouts are the tick, set once when it connects.
  const std::string key = fmt::format("{} {} {}", target.host, target.port, handlers.tick.count());
  Fd fd = take(key);
  for (;;) {
    const bool reused = static_cast<bool>(fd);
    if (!reused) {
      auto made = connect_to(target, request.connect_timeout, handlers);
      if (!made) return std::unexpected(std::move(made.error()));
      if (!*made) return UpstreamResult{.status = 0, .aborted = true};
      fd = std::move(*made);
    }
    UpstreamResult result;
    auto outcome = exchange(fd.get(), reused, head, request.body, handlers, result);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->ending == Ending::Stale) {
      fd = Fd();
      continue;
    }
    if (outcome->reusable && !result.aborted) give(key, std::move(fd));
    return result;
  }
}

}  // namespace brellix
