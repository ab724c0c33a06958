/*
 * Keeps one client's socket together with the bytes read from it and not yet parsed, and sends
 * answers over it. input_ and input_start_ work as a queue: append_input adds at the back and
 * consume_input moves the front on. A view from unread() must not be used after append_input,
 * which may move the buffer.
 */
#include "client_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "net.h"

namespace brellix {

ClientConnection::ClientConnection(int fd) : fd_(fd) {}

const std::string& ClientConnection::peer() {
  if (!peer_.empty()) return peer_;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The dash stays when the lookup fails or the family is neither IPv4 nor IPv6. Being non-empty,
  // it is cached like an address.
  char text[INET6_ADDRSTRLEN] = "-";
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    if (address.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    }
  }
  peer_ = text;
  return peer_;
}

ClientConnection::~ClientConnection() {
  if (fd_ >= 0) close(fd_);
}

void ClientConnection::append_input(std::string_view bytes) {
  // Parsed bytes are dropped only once they are most of the buffer: a thousand pipelined requests
  // then cost a few moves of what is left, not one per request.
  if (input_start_ > 0 && input_start_ >= input_.size() / 2) {
    // With 1000 bytes held, 400 parsed ones stay in place, while 500 are erased.
    input_.erase(0, input_start_);
    input_start_ = 0;
  }
  input_.append(bytes);
}

void ClientConnection::consume_input(size_t count) {
  input_start_ += count;
  if (input_start_ >= input_.size()) {
    input_.clear();
    input_start_ = 0;
  }
}

bool ClientConnection::write_all(std::span<const std::string_view> parts, std::chrono::milliseconds timeout) {
  std::vector<iovec> pieces;
  pieces.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  }
  size_t next = 0;
  while (next < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + next;
    // A list longer than 64 pieces goes out over several calls, and next marks where the following
    // one starts.
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(std::min<size_t>(pieces.size() - next, 64));
    ssize_t sent = sendmsg(fd_, &message, varnel::send_no_sigpipe);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd_, POLLOUT, 0};
      // The timeout starts afresh with each wait, so a slow client that keeps taking bytes is not
      // cut off.
      int ready = poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    next = varnel::skip_sent(pieces, next, static_cast<size_t>(sent));
  }
  return true;
}

// Only the sending side is shut; the descriptor stays open for reading until the destructor closes
// it.
void ClientConnection::shutdown_writes() { shutdown(fd_, SHUT_WR); }

}  // namespace brellix
