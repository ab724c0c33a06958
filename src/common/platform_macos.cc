#include <fcntl.h>
#include <mach-o/dyld.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <vector>

#include "files.h"
#include "platform.h"

namespace varnel::platform {

std::optional<SandboxHelper> sandbox_helper() {
  // Seatbelt (sandbox-exec) comes with the system.
  return std::nullopt;
}

Result<std::filesystem::path> executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fail("cannot determine executable path");
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer.data(), ec);
  if (ec) return std::filesystem::path(buffer.data());
  return resolved;
}

std::optional<std::filesystem::path> user_config_dir() {
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
}

std::optional<uid_t> loopback_listener_owner(uint16_t) {
  // macOS exposes socket owners only through privileged interfaces.
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
  int query[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  size_t size = sizeof info;
  // An unknown pid is no error here: the answer just comes back empty.
  if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  if (info.kp_proc.p_stat == SZOMB) return std::nullopt;
  const timeval& started = info.kp_proc.p_starttime;
  return std::chrono::system_clock::time_point(std::chrono::seconds(started.tv_sec) +
                                               std::chrono::microseconds(started.tv_usec));
}

namespace {

// macOS has neither pipe2 nor SOCK_CLOEXEC, so the flag is set right after creation; the relay is
// still safe, as its spawn closes every descriptor it is not given (POSIX_SPAWN_CLOEXEC_DEFAULT).
bool set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto since_epoch = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  return FileStamp{static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_ino), since_epoch(info.st_mtimespec),
                   since_epoch(info.st_ctimespec)};
}

Result<std::pair<Fd, Fd>> open_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return fail_errno(errno);
  std::pair<Fd, Fd> ends(Fd(fds[0]), Fd(fds[1]));
  if (!set_cloexec(fds[0]) || !set_cloexec(fds[1])) return fail_errno(errno);
  return ends;
}

Fd open_socket(int domain, int type, int protocol) {
  Fd sock(::socket(domain, type, protocol));
  if (sock && !set_cloexec(sock.get())) return Fd();
  return sock;
}

int accept_connection(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return fd;
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || !set_cloexec(fd)) {
    int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  // The listener's TCP_NODELAY, which the system may not pass on.
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length) == 0 && nodelay != 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  }
  return fd;
}

Result<short> keep_only_standard_streams(posix_spawn_file_actions_t* actions, std::span<const int> inherited) {
  // With POSIX_SPAWN_CLOEXEC_DEFAULT only descriptors named by a file action survive the spawn.
  for (int fd : inherited) {
    if (int rc = ::posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) return fail_errno(rc);
  }
  return static_cast<short>(POSIX_SPAWN_CLOEXEC_DEFAULT);
}

}  // namespace varnel::platform
