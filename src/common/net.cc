#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform.h"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket for a connection of varnel's own: close-on-exec, and a relay that hangs up early must
// not end varnel with SIGPIPE.
Fd loopback_socket() {
  Fd sock = platform::open_socket(AF_INET, SOCK_STREAM, 0);
  if (sock) spare_sigpipe(sock.get());
  return sock;
}

// A status line and headers longer than this are no answer a client of varnel's is waiting for.
constexpr size_t max_head = 64 * 1024;
// A chunk-size line: hex digits, perhaps extensions; anything longer is not HTTP.
constexpr size_t max_chunk_line = 4096;

// Collects an HTTP/1.1 answer as its bytes arrive: the head, then a sized, chunked or
// close-delimited body. Nothing it holds outgrows the body limit: chunks are decoded as they
// come, so a chunk that declares gigabytes fails at once instead of being waited for in memory.
class ReplyReader {
 public:
  explicit ReplyReader(size_t max_body) : max_body_(max_body) {}

  // Takes bytes as they arrive; gives whether the whole reply is in.
  Result<bool> feed(std::string_view bytes) {
    if (!head_done_) {
      size_t searched_from = head_.size() < 3 ? 0 : head_.size() - 3;
      head_ += bytes;
      size_t end = head_.find("\r\n\r\n", searched_from);
      if (end == std::string::npos) {
        if (head_.size() > max_head) return fail("the answer's head is larger than {} bytes", max_head);
        return false;
      }
      std::string rest = head_.substr(end + 4);
      head_.resize(end);
      parse_head(head_);
      head_done_ = true;
      // A declared size tells at once that the answer will not fit; an error answer is read for
      // its message only, so its status still speaks.
      if (length_ && *length_ > max_body_ && !is_error()) return too_large();
      return take_body(rest);
    }
    return take_body(bytes);
  }

  bool has_head() const { return head_done_; }
  HttpReply& reply() { return reply_; }

 private:
  enum class Chunk { SizeLine, Data, DataEnd, Done };

  bool is_error() const { return reply_.status >= 400; }

  std::unexpected<Error> too_large() const { return fail("the answer is larger than {} bytes", max_body_); }

  void parse_head(std::string_view head) {
    // "HTTP/1.1 200 OK"
    size_t space = head.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = head.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), reply_.status);
    }
    std::string lower(head);
    lower += "\r\n";
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    chunked_ = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos && !chunked_) {
      length_ = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
  }

  // Appends body bytes within the limit; past it, an error answer is cut there and counts as
  // whole, any other is refused.
  Result<bool> append(std::string_view bytes) {
    if (reply_.body.size() + bytes.size() <= max_body_) {
      reply_.body += bytes;
      return false;
    }
    if (!is_error()) return too_large();
    reply_.body += bytes.substr(0, max_body_ - reply_.body.size());
    return true;
  }

  Result<bool> take_body(std::string_view bytes) {
    if (!chunked_) {
      if (length_) bytes = bytes.substr(0, *length_ - std::min(*length_, reply_.body.size()));
      auto full = append(bytes);
      if (!full || *full) return full;
      return length_ && reply_.body.size() >= *length_;
    }
    while (!bytes.empty()) {
      switch (chunk_) {
        case Chunk::SizeLine: {
          size_t newline = bytes.find('\n');
          size_line_ += bytes.substr(0, newline);
          if (size_line_.size() > max_chunk_line) return fail("a chunk-size line is longer than {} bytes", max_chunk_line);
          if (newline == std::string_view::npos) return false;
          bytes.remove_prefix(newline + 1);
          uint64_t size = 0;
          auto [end, error] = std::from_chars(size_line_.data(), size_line_.data() + size_line_.size(), size, 16);
          if (error == std::errc::result_out_of_range) size = UINT64_MAX;
          else if (error != std::errc() || end == size_line_.data()) return fail("the answer's chunked body is malformed");
          size_line_.clear();
          if (size == 0) {
            chunk_ = Chunk::Done;
            return true;
          }
          if (size > max_body_ - reply_.body.size()) {
            if (!is_error()) return too_large();
            size = max_body_ - reply_.body.size() + 1;
          }
          chunk_left_ = size;
          chunk_ = Chunk::Data;
          break;
        }
        case Chunk::Data: {
          size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left_, bytes.size()));
          auto full = append(bytes.substr(0, take));
          if (!full || *full) return full;
          bytes.remove_prefix(take);
          chunk_left_ -= take;
          if (chunk_left_ == 0) chunk_ = Chunk::DataEnd;
          break;
        }
        case Chunk::DataEnd: {
          // The CRLF after the data.
          size_t newline = bytes.find('\n');
          if (newline == std::string_view::npos) return false;
          bytes.remove_prefix(newline + 1);
          chunk_ = Chunk::SizeLine;
          break;
        }
        case Chunk::Done: return true;
      }
    }
    return chunk_ == Chunk::Done;
  }

  size_t max_body_;
  std::string head_;
  bool head_done_ = false;
  bool chunked_ = false;
  std::optional<uint64_t> length_;
  Chunk chunk_ = Chunk::SizeLine;
  std::string size_line_;
  uint64_t chunk_left_ = 0;
  HttpReply reply_;
};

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
  const auto deadline = Clock::now() + timeout;
  Fd sock = loopback_socket();
  if (!sock) return Fd();
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);

  sockaddr_in address = loopback_address(port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return sock;
  if (errno != EINPROGRESS || !wait_for(sock.get(), POLLOUT, deadline)) return Fd();
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Fd();
  return sock;
}

bool probe_port(uint16_t port, std::chrono::milliseconds timeout) {
  return static_cast<bool>(connect_loopback(port, timeout));
}

namespace {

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

// A non-blocking connection to the first address of `host` that takes one before `deadline`.
Fd connect_host(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return Fd();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    Fd sock = platform::open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (!sock) continue;
    spare_sigpipe(sock.get());
    ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);
    if (::connect(sock.get(), a->ai_addr, a->ai_addrlen) == 0) return sock;
    if (errno != EINPROGRESS || !wait_for(sock.get(), POLLOUT, deadline)) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return sock;
  }
  return Fd();
}

}  // namespace

bool probe_url(std::string_view url, std::chrono::milliseconds timeout) {
  auto target = url_target(url);
  return target && static_cast<bool>(connect_host(target->host, target->port, Clock::now() + timeout));
}

Result<HttpReply> http_request(std::string_view method, std::string_view url, std::string_view headers,
                               std::string_view body, std::chrono::milliseconds timeout, size_t max_body) {
  const auto deadline = Clock::now() + timeout;
  auto target = url_target(url);
  if (!target) return fail("not an http URL: {}", url);
  if (target->https) return fail("https is not spoken here: {}", url);
  Fd sock = connect_host(target->host, target->port, deadline);
  if (!sock) return fail("cannot connect to {}:{}", target->host, target->port);
  std::string authority = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\n{}Accept: application/json\r\nConnection: close\r\n",
                                    method, target->path, authority, target->port, headers);
  if (!body.empty()) {
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  std::string_view unsent = request;
  while (!unsent.empty()) {
    if (!wait_for(sock.get(), POLLOUT, deadline)) return fail("no answer within {:g}s", timeout.count() / 1000.0);
    ssize_t n = ::send(sock.get(), unsent.data(), unsent.size(), send_no_sigpipe);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno).context("sending the request"));
    unsent.remove_prefix(static_cast<size_t>(n));
  }
  ReplyReader reader(max_body);
  char buffer[16384];
  for (;;) {
    if (!wait_for(sock.get(), POLLIN, deadline)) return fail("no answer within {:g}s", timeout.count() / 1000.0);
    ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno).context("reading the answer"));
    if (n == 0) {
      if (!reader.has_head()) return fail("the connection closed without an answer");
      return std::move(reader.reply());
    }
    auto whole = reader.feed(std::string_view(buffer, static_cast<size_t>(n)));
    if (!whole) return propagate(whole);
    if (*whole) return std::move(reader.reply());
  }
}

std::optional<int> loopback_http_status(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Fd sock = connect_loopback(port, timeout);
  if (!sock) return std::nullopt;
  while (!request.empty()) {
    if (!wait_for(sock.get(), POLLOUT, deadline)) return std::nullopt;
    ssize_t n = ::send(sock.get(), request.data(), request.size(), send_no_sigpipe);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string head;
  char buffer[512];
  while (head.find("\r\n") == std::string::npos) {
    if (head.size() > 4096 || !wait_for(sock.get(), POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<size_t>(n));
  }
  // "HTTP/1.1 204 No Content": the code is the three digits after the first blank.
  if (!head.starts_with("HTTP/1.")) return std::nullopt;
  size_t blank = head.find(' ');
  if (blank == std::string::npos || blank + 4 > head.size()) return std::nullopt;
  // Unsigned, so from_chars takes no sign.
  unsigned code = 0;
  const char* digits = head.data() + blank + 1;
  auto [end, error] = std::from_chars(digits, digits + 3, code);
  if (error != std::errc{} || end != digits + 3) return std::nullopt;
  return static_cast<int>(code);
}

Result<HttpReply> loopback_http_exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout,
                                         const std::function<bool(std::string_view)>& enough, size_t max_body) {
  const auto deadline = Clock::now() + timeout;
  Fd sock = loopback_socket();
  if (!sock) return fail_errno(errno);
  sockaddr_in address = loopback_address(port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(Error::from_errno(errno).context(fmt::format("connecting to 127.0.0.1:{}", port)));
  }
  while (!request.empty()) {
    ssize_t sent = ::send(sock.get(), request.data(), request.size(), send_no_sigpipe);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::unexpected(Error::from_errno(errno).context("sending the request"));
    request.remove_prefix(static_cast<size_t>(sent));
  }

  ReplyReader reader(max_body);
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("no answer within {:g}s", timeout.count() / 1000.0);
    pollfd ready{sock.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return fail_errno(errno);
    if (polled == 0) continue;
    ssize_t n = ::read(sock.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno).context("reading the answer"));
    if (n == 0) {
      if (!reader.has_head()) return fail("the connection closed without an answer");
      return std::move(reader.reply());
    }
    auto whole = reader.feed(std::string_view(buffer, static_cast<size_t>(n)));
    if (!whole) return propagate(whole);
    if (*whole || (reader.has_head() && enough && enough(reader.reply().body))) return std::move(reader.reply());
  }
}

}  // namespace varnel
