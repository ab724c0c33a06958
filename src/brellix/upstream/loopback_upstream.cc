/*
 * Carries one streaming POST over a plain TCP socket to a model server on loopback and passes the
 * answer to the caller's handlers as it is read. A call parses its URL, writes the request head,
 * takes a kept connection or makes a new one, and runs a single exchange on it. The way that
 * exchange ended decides whether the request goes again, and whether the connection is kept. Kept
 * connections are the only state calls share: the mutex is held to take or give one, not while
 * bytes move.
 */
#include "loopback_upstream.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "http_answer.h"
#include "loopback.h"
#include "net.h"
#include "text.h"

namespace brellix {

using varnel::fail;
using varnel::equal_ignoring_case;
using varnel::Fd;
using varnel::HttpAnswer;
using varnel::TransferEnd;

namespace {

// Connections kept for the next request; more than a relay's busiest moment rarely needs.
constexpr size_t max_idle = 64;

// How one exchange on one connection ended.
enum class Ending {
  // Also the ending of a call a handler stopped; `UpstreamResult::aborted` tells the two apart.
  Done,
  // The connection was a kept one that the server had closed before a byte of an answer came: the
  // request can go again on a new one.
  Stale,
};

struct Exchange {
  Ending ending = Ending::Done;
  // True only after a whole answer that permits it, so a stopped call leaves its connection to be
  // dropped.
  bool reusable = false;
};

bool is_hang_up(int error) { return error == EPIPE || error == ECONNRESET || error == ECONNABORTED; }

// The relay's words for an answer the reader refused, as its log has them.
std::unexpected<varnel::Error> refusal(const HttpAnswer& answer) {
  switch (answer.fault()) {
    case varnel::AnswerFault::HeadTooLarge:
      return fail("the upstream's answer has more than {} bytes of headers", HttpAnswer::max_head);
    case varnel::AnswerFault::TooManyInformational:
      return fail("the upstream sent more than {} informational answers", HttpAnswer::max_informational);
    default: return fail("the upstream's answer is not HTTP/1.1: {}", answer.parser_says());
  }
}

// Stale is returned only when `reused` is set, which is what keeps the caller's retry from
// repeating on new connections.
Result<Exchange> exchange(int fd, bool reused, std::string_view head, std::string_view body, UpstreamHandlers& handlers,
                          UpstreamResult& result) {
  // Two parts spare copying the body behind the head; the casts are there because `iovec` has no
  // const form.
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(body.data()), body.size()}};
  const varnel::Transfer sent = varnel::send_all(fd, parts, handlers.on_tick, std::nullopt);
  if (sent.end == TransferEnd::Stopped) {
    result.aborted = true;
    return Exchange{};
  }
  // Kept past the send: if no answer comes either, this error explains more than the read's end
  // does.
  const int send_error = sent.end == TransferEnd::Failed ? sent.error : 0;
  if (send_error != 0) {
    if (reused && is_hang_up(send_error)) return Exchange{Ending::Stale};
    // A server may answer before it has read the whole request (a body too large for it) and hang
    // up: that answer is read all the same.
    if (!is_hang_up(send_error)) return fail("sending the request failed: {}", std::strerror(send_error));
  }

  const auto& on_status = handlers.on_status;
  HttpAnswer answer(
      [&](int status, std::string_view retry_after, std::string_view content_type) {
        return !on_status || on_status(status, retry_after, content_type);
      },
      handlers.on_body);
  const varnel::Transfer read = varnel::read_answer(fd, answer, handlers.on_tick, std::nullopt);
  // Set before the switch, so a call stopped midway still reports the status read so far.
  result.status = answer.status();
  switch (read.end) {
    case TransferEnd::Whole: return Exchange{Ending::Done, answer.reusable()};
    case TransferEnd::Stopped: result.aborted = true; return Exchange{};
    case TransferEnd::Refused: return refusal(answer);
    case TransferEnd::Closed:
      // Once a byte has arrived the request is not sent again, as the handlers may already have
      // heard part of the answer.
      if (!read.received && reused) return Exchange{Ending::Stale};
      if (!read.received && send_error != 0) return fail("sending the request failed: {}", std::strerror(send_error));
      if (!read.received) return fail("the upstream closed the connection without answering");
      return fail("the upstream closed the connection before its answer was whole");
    case TransferEnd::Failed:
      // A reset before the first byte is treated like a close: stale on a kept connection,
      // otherwise the send's error if there was one.
      if (read.error == ECONNRESET && !read.received && reused) return Exchange{Ending::Stale};
      if (read.error == ECONNRESET && !read.received && send_error != 0) {
        return fail("sending the request failed: {}", std::strerror(send_error));
      }
      return fail("reading the answer failed: {}", std::strerror(read.error));
    case TransferEnd::TimedOut:
      // Never: no deadline is set, the tick handler decides how long a call may run.
      break;
  }
  return fail("reading the answer failed: {}", std::strerror(ETIMEDOUT));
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
  // Brackets come first, since the colons of an IPv6 address would otherwise be read as the start
  // of a port.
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
  // The whole text must be a number from 1 to 65535: "80a" stops early, and an empty port, as in
  // "localhost:", does not parse.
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
    // A reverse iterator's `base()` is one element further on, so `std::next(it).base()` is the
    // entry `it` names: for the last of three, index 2 rather than 3.
    idle_.erase(std::next(it).base());
    return fd;
  }
  return Fd();
}

void LoopbackUpstream::give(std::string key, Fd fd) {
  std::lock_guard lock(mutex_);
  // The front entry was given back longest ago; the limit counts all keys together.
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
  // At most two rounds: a stale connection is replaced by a new one, not by another kept one.
  for (;;) {
    const bool reused = static_cast<bool>(fd);
    if (!reused) {
      auto made = varnel::connect_tcp(target.host, target.port, request.connect_timeout, handlers.tick, handlers.on_tick);
      if (!made) return std::unexpected(std::move(made.error()));
      // An empty descriptor without an error means the tick handler stopped the connecting.
      if (!*made) return UpstreamResult{.status = 0, .aborted = true};
      fd = std::move(*made);
    }
    // Fresh in each round, so nothing of a stale attempt shows in the final result.
    UpstreamResult result;
    auto outcome = exchange(fd.get(), reused, head, request.body, handlers, result);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->ending == Ending::Stale) {
      fd = Fd();
      continue;
    }
    // A connection with part of an answer unread must not be kept: the next request would take
    // those bytes for its own answer.
    if (outcome->reusable && !result.aborted) give(key, std::move(fd));
    return result;
  }
}

}  // namespace brellix
