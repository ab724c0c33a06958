#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "platform.h"

namespace varnel::platform {

std::optional<SandboxHelper> sandbox_helper() {
  return SandboxHelper{.program = "bwrap", .package = "bubblewrap"};
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_errno(ec.value());
  return path;
}

std::optional<std::filesystem::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

namespace {

// The addresses a listener can hold and still take a connection to 127.0.0.1, most specific first:
// the kernel hands the connection to a socket bound to the address itself before a wildcard, and
// to an IPv4 socket before an IPv6 one.
enum class Reach { V4Loopback, V6MappedLoopback, V4Any, V6Any, None };

struct Listening {
  Reach reach;
  uid_t uid;
};

Reach reach_of(int family, const unsigned char* address) {
  static constexpr unsigned char mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static constexpr unsigned char any[16] = {};
  if (family == AF_INET) {
    if (std::memcmp(address, mapped_loopback + 12, 4) == 0) return Reach::V4Loopback;
    if (std::memcmp(address, any, 4) == 0) return Reach::V4Any;
  } else if (family == AF_INET6) {
    if (std::memcmp(address, mapped_loopback, 16) == 0) return Reach::V6MappedLoopback;
    // Only a dual-stack socket takes IPv4 here; the kernel does not say whether this one is, but a
    // v6-only wildcard would not have answered the probe that brought us here.
    if (std::memcmp(address, any, 16) == 0) return Reach::V6Any;
  }
  return Reach::None;
}

// Asks the kernel for the listening TCP sockets of one family on `port`. The kernel walks only its
// listening table for this, where /proc/net/tcp walks every connection and costs milliseconds.
bool diag_listeners(int family, uint16_t port, std::vector<Listening>& found) {
  Fd sock = open_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
  if (!sock) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = static_cast<uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << TCP_LISTEN;
  query.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t length = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return false;
    auto* message = reinterpret_cast<nlmsghdr*>(buffer);
    for (; NLMSG_OK(message, static_cast<unsigned>(length)); message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (ntohs(entry->id.idiag_sport) != port) continue;
      found.push_back({reach_of(entry->idiag_family, reinterpret_cast<const unsigned char*>(entry->id.idiag_src)),
                       static_cast<uid_t>(entry->idiag_uid)});
    }
  }
}

// The same from /proc/net/tcp or tcp6, for kernels that refuse the diagnostic socket. Lines read
// "sl local_address rem_address st ..." with 0A for LISTEN and addresses as host-order 32-bit words.
bool proc_listeners(const char* table_path, int family, uint16_t port, std::vector<Listening>& found) {
  std::ifstream table(table_path);
  if (!table) return false;
  std::string line;
  std::getline(table, line);
  const std::string wanted_port = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uid_t uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A" || !local.ends_with(wanted_port)) continue;
    std::string hex = local.substr(0, local.size() - wanted_port.size());
    if (hex.size() != (family == AF_INET ? 8u : 32u)) continue;
    unsigned char address[16];
    for (size_t word = 0; word < hex.size() / 8; ++word) {
      uint32_t value = static_cast<uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
      std::memcpy(address + word * 4, &value, 4);
    }
    found.push_back({reach_of(family, address), uid});
  }
  return true;
}

}  // namespace

std::optional<uid_t> loopback_listener_owner(uint16_t port) {
  std::vector<Listening> found;
  bool asked = diag_listeners(AF_INET, port, found) && diag_listeners(AF_INET6, port, found);
  if (!asked) {
    found.clear();
    proc_listeners("/proc/net/tcp", AF_INET, port, found);
    proc_listeners("/proc/net/tcp6", AF_INET6, port, found);
  }
  for (Reach reach : {Reach::V4Loopback, Reach::V6MappedLoopback, Reach::V4Any, Reach::V6Any}) {
    for (const auto& listening : found) {
      if (listening.reach == reach) return listening.uid;
    }
  }
  return std::nullopt;
}

namespace {

// The second at which the system booted, by the wall clock: the "btime" line of /proc/stat.
std::optional<long long> boot_time() {
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);) {
    if (line.starts_with("btime ")) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses; the fields follow the last ')'.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  // Field 22, the start in clock ticks since boot, is the 19th after the state (field 3).
  std::string field;
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!fields || field.empty()) return std::nullopt;
  try {
    ticks = std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto booted = boot_time();
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (!booted || per_second <= 0) return std::nullopt;
  auto since_boot = std::chrono::microseconds(static_cast<long long>(ticks * 1'000'000ULL / static_cast<unsigned long long>(per_second)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(*booted)) + since_boot;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto since_epoch = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  return FileStamp{static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_ino), since_epoch(info.st_mtim),
                   since_epoch(info.st_ctim)};
}

Result<std::pair<Fd, Fd>> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

Fd open_socket(int domain, int type, int protocol) { return Fd(::socket(domain, type | SOCK_CLOEXEC, protocol)); }

// Linux copies TCP_NODELAY from the listener to each connection it accepts.
int accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

Result<short> keep_only_standard_streams(posix_spawn_file_actions_t* actions, std::span<const int>) {
  // Runs after the redirections, so their sources above 2 are closed as well.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3); rc != 0) return fail_errno(rc);
  return short{0};
}

}  // namespace varnel::platform
