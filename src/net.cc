#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "files.h"

namespace varnel {

bool probe_port(uint16_t port, std::chrono::milliseconds timeout) {
  Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) return false;
  ::fcntl(sock.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;

  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd pfd{sock.get(), POLLOUT, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc > 0) break;
    if (rc == 0 || errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace varnel
