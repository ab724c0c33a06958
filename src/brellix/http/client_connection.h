#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace brellix {

/// One client's TCP connection, non-blocking, its socket closed with it. It moves between the
/// connection loop (while a request is read) and a worker (while an answer streams).
class ClientConnection {
 public:
  explicit ClientConnection(int fd);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  int fd() const { return fd_; }
  /// The client's numeric address, as the socket's peer; asked of the system once, on first use.
  const std::string& peer();
  /// Bytes read and not yet parsed: every read appends here, and parsing takes from the front,
  /// so that requests pipelined past one read are parsed in the order they came.
  std::string_view unread() const { return std::string_view(input_).substr(input_start_); }
  void append_input(std::string_view bytes);
  void consume_input(size_t count);

  /// Writes every byte of `parts`, in order, with as few system calls as the socket allows;
  /// false when the client is gone or has taken nothing for `timeout`.
  bool write_all(std::span<const std::string_view> parts, std::chrono::milliseconds timeout);
  /// Sends what is written so far and no more, so that the client sees the answer end.
  void shutdown_writes();

  /// The client said its request is its last (`Connection: close`, or HTTP/1.0 without keep-alive),
  /// so it sends nothing more: once answered, with nothing of it left unread, the connection may close
  /// at once, without the wait for stray bytes that a close of the relay's own choosing needs.
  bool client_closes() const { return client_closes_; }
  void set_client_closes(bool closes) { client_closes_ = closes; }

 private:
  int fd_;
  bool client_closes_ = false;
  std::string peer_;
  std::string input_;
  size_t input_start_ = 0;
};

}  // namespace brellix
