#include "net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "http_answer.h"
#include "platform.h"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

// What one read takes from the socket: a burst of chunks is handed on in pieces this large.
constexpr size_t read_size = 64 * 1024;

timeval as_timeval(std::chrono::milliseconds duration) {
  // A zero timeout would make the socket's calls wait forever.
  auto ms = std::max<long long>(duration.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

bool past(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

}  // namespace

// Blocking sockets whose calls give up after a tick cost one system call per read; a poll before
// each read would double that on the relay's streaming path.
Result<Fd> connect_tcp(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds tick, const std::function<bool()>& on_wait) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail("cannot resolve {}: {}", host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int error = 0;
  bool timed_out = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd sock = platform::open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (!sock) {
      error = errno;
      continue;
    }
    const int fd = sock.get();
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = errno;
        continue;
      }
      // A server whose backlog is full lets a connection wait for seconds; `on_wait` hears every
      // tick of it.
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, tick.count())));
        if (ready > 0 || (ready < 0 && errno != EINTR) || left.count() <= 0) break;
        if (ready == 0 && on_wait && !on_wait()) return Fd();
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
    timeval wait = as_timeval(tick);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    spare_sigpipe(fd);
    return sock;
  }
  if (timed_out) return fail("no connection to {} port {} within {} ms", host, port, timeout.count());
  return fail("cannot connect to {} port {}: {}", host, port, std::strerror(error));
}

Transfer send_all(int fd, std::span<iovec> parts, const std::function<bool()>& on_tick,
                  std::optional<Clock::time_point> deadline) {
  size_t next = 0;
  while (next < parts.size()) {
    if (parts[next].iov_len == 0) {
      ++next;
      continue;
    }
    if (past(deadline)) return {TransferEnd::TimedOut};
    msghdr message{};
    message.msg_iov = parts.data() + next;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(parts.size() - next);
    ssize_t sent = ::sendmsg(fd, &message, send_no_sigpipe);
    if (sent >= 0) {
      next = skip_sent(parts, next, static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {TransferEnd::Failed, errno};
    if (on_tick && !on_tick()) return {TransferEnd::Stopped};
  }
  return {TransferEnd::Whole};
}

Transfer read_answer(int fd, HttpAnswer& answer, const std::function<bool()>& on_tick,
                     std::optional<Clock::time_point> deadline) {
  char buffer[read_size];
  Transfer transfer;
  for (;;) {
    ssize_t got = ::recv(fd, buffer, read_size, 0);
    if (got > 0) {
      transfer.received = true;
      switch (answer.feed(std::string_view(buffer, static_cast<size_t>(got)))) {
        case HttpAnswer::Progress::More: break;
        case HttpAnswer::Progress::Whole: return transfer;
        case HttpAnswer::Progress::Stopped: transfer.end = TransferEnd::Stopped; return transfer;
        case HttpAnswer::Progress::Refused: transfer.end = TransferEnd::Refused; return transfer;
      }
    } else if (got == 0) {
      transfer.end = answer.finish() == HttpAnswer::Progress::Whole ? TransferEnd::Whole : TransferEnd::Closed;
      return transfer;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      transfer.end = TransferEnd::Failed;
      transfer.error = errno;
      return transfer;
    }
    if (past(deadline)) {
      transfer.end = TransferEnd::TimedOut;
      return transfer;
    }
    if (on_tick && !on_tick()) {
      transfer.end = TransferEnd::Stopped;
      return transfer;
    }
  }
}

namespace {

// How long one socket call of the launcher's waits before its loop looks at the deadline again:
// the most a request may overrun its timeout by.
std::chrono::milliseconds tick_within(std::chrono::milliseconds timeout) {
  return std::min(timeout, std::chrono::milliseconds(100));
}

// The launcher's words for an answer the reader refused.
std::unexpected<Error> refusal(const HttpAnswer& answer, std::optional<size_t> max_body) {
  switch (answer.fault()) {
    case AnswerFault::NotHttp: return fail("the answer is not HTTP/1.1: {}", answer.parser_says());
    case AnswerFault::BadChunkSize: return fail("the answer's chunked body is malformed");
    case AnswerFault::HeadTooLarge: return fail("the answer's head is larger than {} bytes", HttpAnswer::max_head);
    case AnswerFault::TooManyInformational:
      return fail("more than {} informational answers came before the answer", HttpAnswer::max_informational);
    case AnswerFault::BodyTooLarge: return fail("the answer is larger than {} bytes", max_body.value_or(0));
    case AnswerFault::ChunkLineTooLong:
      return fail("a chunk-size line is longer than {} bytes", HttpAnswer::max_chunk_line);
    case AnswerFault::None: break;
  }
  return fail("the answer was refused");
}

// Sends `request` on a new connection to `host` and `port` and reads the answer, within `timeout`
// all told. `enough`, asked once the head is in and after every read, ends the reading with the
// answer so far.
Result<HttpReply> ask(const std::string& host, const std::string& port, std::string_view request,
                      std::chrono::milliseconds timeout, std::optional<size_t> max_body,
                      const std::function<bool(const HttpReply&)>& enough) {
  const auto deadline = Clock::now() + timeout;
  const auto no_answer = [&] { return fail("no answer within {:g}s", timeout.count() / 1000.0); };
  auto sock = connect_tcp(host, port, timeout, tick_within(timeout));
  if (!sock) return propagate(sock);

  iovec whole{const_cast<char*>(request.data()), request.size()};
  const Transfer sent = send_all(sock->get(), std::span(&whole, 1), nullptr, deadline);
  if (sent.end == TransferEnd::TimedOut) return no_answer();
  if (sent.end != TransferEnd::Whole) return std::unexpected(Error::from_errno(sent.error).context("sending the request"));

  HttpReply reply;
  HttpAnswer answer(
      [&](int status, std::string_view, std::string_view) {
        reply.status = status;
        return !(enough && enough(reply));
      },
      [&](std::string_view bytes) {
        reply.body += bytes;
        return true;
      },
      max_body);
  std::function<bool()> after_read;
  if (enough) after_read = [&] { return !(answer.has_head() && enough(reply)); };
  const Transfer read = read_answer(sock->get(), answer, after_read, deadline);
  switch (read.end) {
    case TransferEnd::Whole:
    case TransferEnd::Stopped: return reply;
    case TransferEnd::Closed:
      // An answer the close cuts short is taken as far as it came.
      if (answer.has_head()) return reply;
      return fail("the connection closed without an answer");
    case TransferEnd::Refused: return refusal(answer, max_body);
    case TransferEnd::Failed: return std::unexpected(Error::from_errno(read.error).context("reading the answer"));
    case TransferEnd::TimedOut: break;
  }
  return no_answer();
}

struct UrlTarget {
  std::string host;
  std::string port;
  std::string path;
  bool https = false;
};

// The host, port and path of an http(s) URL; nothing for another scheme or a URL without a host.
std::optional<UrlTarget> url_target(std::string_view url) {
  std::string_view rest = url;
  UrlTarget target;
  std::string_view default_port;
  for (auto [scheme, port] : {std::pair{"http://", "80"}, std::pair{"https://", "443"}}) {
    if (rest.size() >= std::string_view(scheme).size() &&
        std::ranges::equal(rest.substr(0, std::string_view(scheme).size()), std::string_view(scheme),
                           [](char a, char b) { return (a | 0x20) == b; })) {
      rest.remove_prefix(std::string_view(scheme).size());
      default_port = port;
      target.https = default_port == "443";
    }
  }
  if (default_port.empty()) return std::nullopt;
  size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  target.path = rest.substr(authority_end);
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  rest = rest.substr(0, authority_end);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  target.port = default_port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = rest.substr(1, close - 1);
    if (rest.substr(close + 1).starts_with(':')) target.port = rest.substr(close + 2);
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    target.host = rest.substr(0, colon);
    target.port = rest.substr(colon + 1);
  } else {
    target.host = rest;
  }
  if (target.host.empty() || target.port.empty()) return std::nullopt;
  return target;
}

}  // namespace

size_t skip_sent(std::span<iovec> parts, size_t next, size_t sent) {
  while (next < parts.size() && sent >= parts[next].iov_len) sent -= parts[next++].iov_len;
  if (sent > 0) {
    parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + sent;
    parts[next].iov_len -= sent;
  }
  return next;
}

void spare_sigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
}

Fd connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  auto sock = connect_tcp("127.0.0.1", std::to_string(port), timeout, tick_within(timeout));
  return sock ? std::move(*sock) : Fd();
}

bool probe_port(uint16_t port, std::chrono::milliseconds timeout) {
  return static_cast<bool>(connect_loopback(port, timeout));
}

bool probe_url(std::string_view url, std::chrono::milliseconds timeout) {
  auto target = url_target(url);
  if (!target) return false;
  auto sock = connect_tcp(target->host, target->port, timeout, tick_within(timeout));
  return sock && *sock;
}

Result<HttpReply> http_request(std::string_view method, std::string_view url, std::string_view headers,
                               std::string_view body, std::chrono::milliseconds timeout, size_t max_body) {
  auto target = url_target(url);
  if (!target) return fail("not an http URL: {}", url);
  if (target->https) return fail("https is not spoken here: {}", url);
  std::string authority = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\n{}Accept: application/json\r\nConnection: close\r\n",
                                    method, target->path, authority, target->port, headers);
  if (!body.empty()) {
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  return ask(target->host, target->port, request, timeout, max_body, nullptr);
}

std::optional<int> loopback_http_status(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  // The head is enough, whatever the body would be.
  auto reply = ask("127.0.0.1", std::to_string(port), request, timeout, std::nullopt,
                   [](const HttpReply&) { return true; });
  if (!reply) return std::nullopt;
  return reply->status;
}

Result<HttpReply> loopback_http_exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout,
                                         const std::function<bool(std::string_view)>& enough, size_t max_body) {
  std::function<bool(const HttpReply&)> enough_body;
  if (enough) enough_body = [&](const HttpReply& reply) { return enough(reply.body); };
  return ask("127.0.0.1", std::to_string(port), request, timeout, max_body, enough_body);
}

}  // namespace varnel
