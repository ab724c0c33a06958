#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace {

// One listening socket from /proc/net/tcp or /proc/net/tcp6: its local address in the kernel's hex
// form and its owner.
struct ListenEntry {
  std::string address;
  uid_t uid;
};

std::vector<ListenEntry> listeners_on(const char* table_path, uint16_t port) {
  // Lines read "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."; 0A is LISTEN.
  std::vector<ListenEntry> found;
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);
  const std::string wanted_port = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uid_t uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A" || !local.ends_with(wanted_port)) continue;
    found.push_back({local.substr(0, local.size() - wanted_port.size()), uid});
  }
  return found;
}

}  // namespace

std::optional<uid_t> loopback_listener_owner(uint16_t port) {
  // A connection to 127.0.0.1 goes to the most specific listener that takes it: one bound to the
  // address itself before a wildcard, an IPv4 socket before an IPv6 one. IPv6 addresses are four
  // host-order words, so ::ffff:127.0.0.1 reads 0000000000000000FFFF00000100007F.
  auto v4 = listeners_on("/proc/net/tcp", port);
  auto v6 = listeners_on("/proc/net/tcp6", port);
  const std::pair<const std::vector<ListenEntry>*, std::string_view> preference[] = {
      {&v4, "0100007F"},
      {&v6, "0000000000000000FFFF00000100007F"},
      {&v4, "00000000"},
      // Only a dual-stack socket takes IPv4 here; whether this one is cannot be told from the table,
      // but a v6-only wildcard would not have answered the probe in the first place.
      {&v6, "00000000000000000000000000000000"},
  };
  for (const auto& [entries, address] : preference) {
    for (const auto& entry : *entries) {
      if (entry.address == address) return entry.uid;
    }
  }
  return std::nullopt;
}

}  // namespace varnel::platform
