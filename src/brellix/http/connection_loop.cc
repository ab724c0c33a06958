#include "connection_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "net.h"
#include "platform.h"

namespace brellix {

using varnel::fail;
using Clock = std::chrono::steady_clock;

namespace {

// Enough for every Codex session of a machine connecting at once; the kernel's own cap
// (somaxconn) may lower it.
constexpr int listen_backlog = 512;
constexpr auto accept_pause = std::chrono::milliseconds(100);
// After a closing answer, the client's unread request bytes are read and dropped for a moment:
// closing with them unread would reset the connection and could destroy the answer in flight.
constexpr auto linger_time = std::chrono::milliseconds(1000);
constexpr size_t read_size = 64 * 1024;
// Past this much read and not yet parsed, a connection is not read until its requests are.
constexpr size_t max_unread = 256 * 1024;
// A connection that keeps sending gets this many reads per pass, so that it cannot starve others.
constexpr int reads_per_pass = 16;

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", static_cast<double>(duration.count()) / 1000.0);
}

}  // namespace

struct ConnectionLoop::Entry {
  enum class Phase { Reading, Writing, Lingering, Gone };

  Entry(std::unique_ptr<ClientConnection> c, uint64_t max_body) : connection(std::move(c)), reader(max_body) {}

  std::unique_ptr<ClientConnection> connection;
  RequestReader reader;
  Phase phase = Phase::Reading;
  /// The answer decided when the head came in; empty for a request that goes to a worker.
  std::optional<FixedAnswer> routed;
  /// What the router made of the head, for the worker.
  std::any ticket;
  std::string out;
  size_t out_sent = 0;
  bool close_after = false;
  Clock::time_point last_progress = Clock::now();
  Clock::time_point head_started{};
  Clock::time_point linger_until{};
  bool continued = false;
  /// No request has started on it yet.
  bool fresh = false;
  /// The pass of the loop it was added in.
  uint64_t accepted_pass = 0;
};

ConnectionLoop::ConnectionLoop(LoopSettings settings, RequestRouter& router, WorkerPool& workers,
                               WorkerPool& short_calls)
    : settings_(settings), router_(router), workers_(workers), short_calls_(short_calls) {
  int fds[2];
  if (pipe(fds) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    set_nonblocking(wake_read_);
    set_nonblocking(wake_write_);
  }
}

ConnectionLoop::~ConnectionLoop() {
  if (listener_ >= 0) close(listener_);
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

Result<uint16_t> ConnectionLoop::bind(const std::string& host, uint16_t port) {
  if (wake_read_ < 0) return fail("cannot create the relay's wake-up pipe: {}", std::strerror(errno));
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool v6 = host.find(':') != std::string::npos;
  std::string shown = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &address->sin6_addr) != 1) return fail("cannot listen on {}: not an IPv6 address", shown);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1) return fail("cannot listen on {}: not an IPv4 address", shown);
    length = sizeof *address;
  }
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("cannot create a socket: {}", std::strerror(errno));
  // SO_REUSEADDR allows a quick restart over TIME_WAIT sockets; SO_REUSEPORT is left off, since
  // it would let a second relay bind the same port and take some of its connections.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // [::] means IPv6 alone, as the address says; 0.0.0.0 is the way to ask for IPv4.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  // Every event is a small write; Nagle's algorithm would hold each one back for an ACK. Accepted
  // connections take it from the listener.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, listen_backlog) != 0) {
    int code = errno;
    close(fd);
    return fail("cannot listen on {}: {}", shown, std::strerror(code));
  }
  socklen_t size = length;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  set_nonblocking(fd);
  listener_ = fd;
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

void ConnectionLoop::close_idle() {
  closing_idle_ = true;
  wake();
}

void ConnectionLoop::wake() {
  // One byte wakes the loop however many threads ask: it clears the flag only after draining.
  if (wake_pending_.exchange(true)) return;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(wake_write_, &byte, 1);
}

void ConnectionLoop::stop() {
  stopping_ = true;
  wake();
}

void ConnectionLoop::resume(std::unique_ptr<ClientConnection> connection, bool keep_alive) {
  // A client that announced its last request has sent all it will: closing here costs the loop
  // nothing and the client no reset.
  if (!keep_alive && connection->client_closes() && connection->unread().empty()) return;
  {
    std::lock_guard lock(resumed_mutex_);
    if (!running_) return;
    resumed_.emplace_back(std::move(connection), keep_alive);
  }
  wake();
}

void ConnectionLoop::add(std::unique_ptr<ClientConnection> connection, bool fresh, bool keep_alive) {
  auto entry = std::make_unique<Entry>(std::move(connection), settings_.max_body);
  entry->fresh = fresh;
  entry->accepted_pass = passes_;
  // A new connection has the head deadline from its accept: one that never sends a byte is
  // as slow a head as one that trickles.
  if (fresh) entry->head_started = entry->last_progress;
  if (!keep_alive) linger(*entry);
  entries_.push_back(std::move(entry));
}

// Closes the connection that has waited longest for a request, fresh or kept alive between
// requests. A connection accepted in this pass of the loop is never taken: it has not been polled
// yet, and its request may be on its way; `Later` says one such would be idle by the next pass.
ConnectionLoop::Room ConnectionLoop::close_oldest_idle() {
  Entry* oldest = nullptr;
  bool later = false;
  // A connection already answered and closing goes first: it only waits for its client to read.
  for (const auto& entry : entries_) {
    if (entry->phase == Entry::Phase::Lingering && (oldest == nullptr || entry->linger_until < oldest->linger_until)) {
      oldest = entry.get();
    }
  }
  if (oldest != nullptr) {
    oldest->phase = Entry::Phase::Gone;
    return Room::Made;
  }
  for (const auto& entry : entries_) {
    bool idle = entry->phase == Entry::Phase::Reading && entry->reader.state() == RequestReader::State::Idle &&
                entry->connection->unread().empty();
    if (!idle) continue;
    if (entry->fresh && entry->accepted_pass == passes_) {
      later = true;
      continue;
    }
    if (oldest == nullptr || entry->last_progress < oldest->last_progress) oldest = entry.get();
  }
  if (oldest == nullptr) return later ? Room::Later : Room::None;
  oldest->connection.reset();
  oldest->phase = Entry::Phase::Gone;
  return Room::Made;
}

void ConnectionLoop::accept_all() {
  // Whether a connection is known to wait: poll said so, and none has been accepted since. Out of
  // descriptors, accept(2) fails whether or not one waits, and only one known to wait is worth an
  // idle connection's place.
  bool one_waits = true;
  for (int i = 0; i < 64; ++i) {
    size_t open = workers_.busy() + short_calls_.busy();
    for (const auto& entry : entries_) open += entry->phase == Entry::Phase::Gone ? 0 : 1;
    Room room = open >= settings_.max_connections ? close_oldest_idle() : Room::Made;
    if (room == Room::Later) {
      accept_paused_until_ = Clock::now() + accept_pause;
      return;
    }
    int fd = varnel::platform::accept_connection(listener_);
    if (fd >= 0 && room == Room::None) {
      turn_away(fd);
      continue;
    }
    if (fd < 0) {
      if (one_waits && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
        // Out of descriptors: an idle connection makes room for one with a request; without one,
        // the pending connections wait in the backlog rather than spin the loop.
        if (close_oldest_idle() == Room::Made) continue;
        accept_paused_until_ = Clock::now() + accept_pause;
      }
      return;
    }
    one_waits = false;
    varnel::spare_sigpipe(fd);
    add(std::make_unique<ClientConnection>(fd), true, true);
    // A client usually sends its request with the connection: reading it now saves a pass of the
    // loop, and costs one call when nothing has come yet.
    on_readable(*entries_.back());
  }
}

// Every place is taken by a connection with a request: the new one hears so at once, rather than
// waiting in the backlog or being dropped unanswered, and closes as every answered connection does.
void ConnectionLoop::turn_away(int fd) {
  varnel::spare_sigpipe(fd);
  add(std::make_unique<ClientConnection>(fd), false, true);
  FixedAnswer busy =
      router_.refuse(RequestHead{}, 503, "the relay has as many connections open as it may; try again shortly");
  busy.headers.emplace_back("Retry-After", "1");
  answer(*entries_.back(), busy, false);
}

namespace {

// RFC 9110 §10.1.1: the expectation's value is case-insensitive, and HTTP/1.0 knows none.
bool expects_continue(const RequestHead& head) {
  if (head.http_1_0) return false;
  std::string_view value = head.value("expect");
  while (value.ends_with(' ') || value.ends_with('\t')) value.remove_suffix(1);
  while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
  constexpr std::string_view expected = "100-continue";
  return value.size() == expected.size() && std::equal(value.begin(), value.end(), expected.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

// Parses what the connection has read, up to the end of one request.
void ConnectionLoop::parse(Entry& entry) {
  auto decide = [&](const RequestHead& head) {
    Routing routing = router_.route(head);
    entry.routed = std::move(routing.answer);
    entry.ticket = std::move(routing.ticket);
    bool too_large = head.content_length && *head.content_length > settings_.max_body;
    // A client that waits for leave to send its body gets its final answer instead, and whether it
    // then sends the body anyway is its choice: the connection ends with the answer.
    bool waits_to_send = expects_continue(head) && (head.content_length.value_or(1) > 0);
    // A refused request's body is of no use, and reading it would let a sender that never finishes
    // one hold the connection: the refusal goes out at once and the connection ends with it.
    bool has_body = head.chunked || head.content_length.value_or(0) > 0;
    bool refused_with_body = entry.routed && entry.routed->status >= 400 && has_body;
    if (too_large || (entry.routed && (waits_to_send || entry.routed->close)) || refused_with_body) {
      return BodyMode::Refuse;
    }
    return entry.routed ? BodyMode::Discard : BodyMode::Keep;
  };
  ClientConnection& connection = *entry.connection;
  while (!connection.unread().empty() && entry.phase == Entry::Phase::Reading) {
    RequestReader& reader = entry.reader;
    if (reader.state() == RequestReader::State::Idle) reader.head().peer = connection.peer();
    size_t taken = reader.feed(connection.unread(), decide);
    connection.consume_input(taken);
    if (reader.state() != RequestReader::State::Idle && entry.head_started == Clock::time_point{}) {
      entry.head_started = Clock::now();
    }
    RequestHead& head = reader.head();
    if (reader.state() == RequestReader::State::Body && !entry.continued && expects_continue(head)) {
      // A client that asks first (curl does for large bodies) would otherwise wait a second.
      entry.continued = true;
      constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] ssize_t ignored = send(connection.fd(), go_on.data(), go_on.size(), varnel::send_no_sigpipe);
    }
    switch (reader.state()) {
      case RequestReader::State::Complete:
        finish_request(entry);
        return;
      case RequestReader::State::Refused:
      case RequestReader::State::TooLarge:
        answer(entry,
               entry.routed ? *entry.routed
                            : router_.refuse(head, 413,
                                             fmt::format("request body larger than this relay's limit of {} bytes",
                                                         settings_.max_body)),
               false);
        return;
      case RequestReader::State::Invalid:
        answer(entry, router_.refuse(head, reader.error_status(), reader.error_message()), false);
        return;
      default:
        if (taken == 0) return;
    }
  }
}

void ConnectionLoop::finish_request(Entry& entry) {
  RequestHead& head = entry.reader.head();
  entry.fresh = false;
  if (entry.routed) {
    answer(entry, *entry.routed, head.keep_alive && !entry.routed->close, head.method == "HEAD");
    return;
  }
  struct Job {
    std::unique_ptr<ClientConnection> connection;
    RequestHead head;
    std::string body;
    std::any ticket;
  };
  entry.connection->set_client_closes(!head.keep_alive);
  auto job = std::make_shared<Job>(
      Job{std::move(entry.connection), std::move(head), std::move(entry.reader.body()), std::move(entry.ticket)});
  std::function<void()> task = [this, job] {
    router_.serve(std::move(job->connection), std::move(job->head), std::move(job->body), std::move(job->ticket));
  };
  bool short_call = router_.is_short_call(job->head);
  if ((short_call ? short_calls_ : workers_).submit(task)) {
    entry.phase = Entry::Phase::Gone;
    return;
  }
  // At the cap, or no thread to be had: the client hears so and may come back, and every stream
  // already open goes on.
  entry.connection = std::move(job->connection);
  FixedAnswer busy = router_.refuse(job->head, 503,
                                    short_call ? "the relay is answering as many model-list requests as it can; try again shortly"
                                               : "the relay is serving as many streams as it can; try again shortly");
  busy.headers.emplace_back("Retry-After", "1");
  answer(entry, busy, job->head.keep_alive);
}

void ConnectionLoop::answer(Entry& entry, const FixedAnswer& fixed, bool keep_alive, bool head_only) {
  entry.out = wire_bytes(fixed, keep_alive, head_only);
  entry.out_sent = 0;
  entry.close_after = !keep_alive;
  entry.phase = Entry::Phase::Writing;
  entry.last_progress = Clock::now();
  on_writable(entry);
}

// Every close goes this way: closing with unread request bytes would reset the connection and
// could destroy the end of the answer still in flight, so the client's bytes are read and
// dropped for a moment after the answer ends.
void ConnectionLoop::linger(Entry& entry) {
  entry.connection->shutdown_writes();
  entry.phase = Entry::Phase::Lingering;
  entry.linger_until = Clock::now() + linger_time;
}

void ConnectionLoop::on_writable(Entry& entry) {
  while (entry.out_sent < entry.out.size()) {
    std::string_view rest = std::string_view(entry.out).substr(entry.out_sent);
    ssize_t sent = send(entry.connection->fd(), rest.data(), rest.size(), varnel::send_no_sigpipe);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      entry.phase = Entry::Phase::Gone;
      return;
    }
    entry.out_sent += static_cast<size_t>(sent);
    entry.last_progress = Clock::now();
  }
  entry.out.clear();
  entry.out_sent = 0;
  if (entry.close_after) {
    linger(entry);
    return;
  }
  entry.reader.reset();
  entry.routed.reset();
  entry.head_started = {};
  entry.continued = false;
  entry.phase = Entry::Phase::Reading;
}

void ConnectionLoop::on_readable(Entry& entry) {
  char buffer[read_size];
  for (int i = 0; i < reads_per_pass; ++i) {
    if (entry.phase != Entry::Phase::Reading && entry.phase != Entry::Phase::Lingering) return;
    // Requests pipelined ahead of their answers wait here, parsed one per pass.
    if (entry.connection->unread().size() >= max_unread) return;
    ssize_t got = recv(entry.connection->fd(), buffer, sizeof buffer, 0);
    if (got == 0) {
      entry.phase = Entry::Phase::Gone;
      return;
    }
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) entry.phase = Entry::Phase::Gone;
      return;
    }
    entry.last_progress = Clock::now();
    if (entry.phase == Entry::Phase::Lingering) continue;
    entry.connection->append_input(std::string_view(buffer, static_cast<size_t>(got)));
    parse(entry);
  }
}

void ConnectionLoop::expire(Entry& entry, Clock::time_point now) {
  switch (entry.phase) {
    case Entry::Phase::Reading:
      switch (entry.reader.state()) {
        case RequestReader::State::Idle:
          // A connection that has not sent a byte gets no answer: there is no request to answer.
          if (entry.fresh ? now - entry.head_started >= settings_.header_timeout
                          : now - entry.last_progress >= settings_.idle_timeout) {
            entry.phase = Entry::Phase::Gone;
          }
          break;
        case RequestReader::State::Head:
          // One deadline for the whole head, however the bytes trickle in.
          if (now - entry.head_started >= settings_.header_timeout) {
            answer(entry,
                   router_.refuse(entry.reader.head(), 408,
                                  "request head not complete within " + seconds_text(settings_.header_timeout)),
                   false);
          }
          break;
        default:
          // A body has a deadline of its own, from the head's first byte, however its bytes trickle
          // in: a stall timer alone restarts with every byte.
          if (now - entry.head_started >= settings_.request_timeout) {
            answer(entry,
                   entry.routed ? *entry.routed
                                : router_.refuse(entry.reader.head(), 408,
                                                 "request not complete within " + seconds_text(settings_.request_timeout)),
                   false);
          } else if (now - entry.last_progress >= settings_.stall_timeout) {
            answer(entry,
                   entry.routed ? *entry.routed
                                : router_.refuse(entry.reader.head(), 408,
                                                 "request body stalled for " + seconds_text(settings_.stall_timeout)),
                   false);
          }
      }
      break;
    case Entry::Phase::Writing:
      if (now - entry.last_progress >= settings_.stall_timeout) entry.phase = Entry::Phase::Gone;
      break;
    case Entry::Phase::Lingering:
      if (now >= entry.linger_until) entry.phase = Entry::Phase::Gone;
      break;
    case Entry::Phase::Gone:
      break;
  }
}

Result<void> ConnectionLoop::run() {
  std::vector<pollfd> fds;
  Result<void> outcome;
  while (!stopping_) {
    ++passes_;
    {
      std::vector<std::pair<std::unique_ptr<ClientConnection>, bool>> resumed;
      {
        std::lock_guard lock(resumed_mutex_);
        resumed.swap(resumed_);
      }
      for (auto& [connection, keep_alive] : resumed) add(std::move(connection), false, keep_alive);
    }
    bool more_pending = false;
    // Requests already read (pipelined, or read while a worker had the connection) go one per
    // connection per pass, so that a long pipeline cannot keep the others waiting.
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& entry = *entries_[i];
      if (entry.phase == Entry::Phase::Reading && !entry.connection->unread().empty()) parse(entry);
    }
    for (const auto& entry : entries_) {
      more_pending |= entry->phase == Entry::Phase::Reading && !entry->connection->unread().empty();
    }
    if (closing_idle_) {
      for (const auto& entry : entries_) {
        bool between_requests = entry->phase == Entry::Phase::Reading && !entry->fresh &&
                                entry->reader.state() == RequestReader::State::Idle && entry->connection->unread().empty();
        if (between_requests) entry->phase = Entry::Phase::Gone;
      }
    }
    std::erase_if(entries_, [](const auto& e) { return e->phase == Entry::Phase::Gone; });
    open_connections_ = entries_.size() + workers_.busy();

    auto now = Clock::now();
    fds.clear();
    fds.push_back({wake_read_, POLLIN, 0});
    bool accepting = now >= accept_paused_until_;
    fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
    for (const auto& entry : entries_) {
      short events = entry->phase == Entry::Phase::Writing ? POLLOUT : POLLIN;
      fds.push_back({entry->connection->fd(), events, 0});
    }
    // Deadlines are checked at least four times a second; none needs to be more exact.
    int timeout_ms = more_pending ? 0 : accepting ? 250 : static_cast<int>(accept_pause.count());
    int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      outcome = fail("waiting for connections failed: {}", std::strerror(errno));
      break;
    }
    if (stopping_) break;

    if ((fds[0].revents & POLLIN) != 0) {
      // Wake-ups write a byte only while none is pending, so one read empties the pipe.
      char drain[256];
      while (read(wake_read_, drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
      }
      wake_pending_ = false;
    }
    // Entries added below (accepted connections) were not polled; they are read as they come.
    size_t polled = entries_.size();
    for (size_t i = 0; i < polled; ++i) {
      Entry& entry = *entries_[i];
      short revents = fds[i + 2].revents;
      if (revents == 0 || entry.phase == Entry::Phase::Gone) continue;
      if ((revents & POLLNVAL) != 0) {
        entry.phase = Entry::Phase::Gone;
      } else if (entry.phase == Entry::Phase::Writing) {
        if ((revents & (POLLERR | POLLHUP)) != 0) {
          entry.phase = Entry::Phase::Gone;
        } else {
          on_writable(entry);
        }
      } else {
        on_readable(entry);
      }
    }
    if ((fds[1].revents & POLLIN) != 0) accept_all();

    now = Clock::now();
    for (size_t i = 0; i < polled; ++i) expire(*entries_[i], now);
  }
  {
    std::lock_guard lock(resumed_mutex_);
    running_ = false;
    resumed_.clear();
  }
  entries_.clear();
  if (listener_ >= 0) {
    close(listener_);
    listener_ = -1;
  }
  return outcome;
}

}  // namespace brellix
