#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "files.h"
#include "platform.h"

namespace varnel::platform {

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

std::optional<uid_t> loopback_listener_owner(uint16_t port) {
  // /proc/net/tcp lists "local_address rem_address st ... uid"; 0100007F is 127.0.0.1 and 0A is LISTEN.
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uid_t uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A") continue;
    if (local == wanted || local == fmt::format("00000000:{:04X}", port)) return uid;
  }
  return std::nullopt;
}

}  // namespace varnel::platform
