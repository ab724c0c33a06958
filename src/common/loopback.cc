#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "text.h"

namespace varnel {

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_loopback_host(std::string_view host) {
  host = unbracketed(host);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (equal_ignoring_case(host, "localhost")) return true;
  if (host.size() > 10 && equal_ignoring_case(host.substr(host.size() - 10), ".localhost")) return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<Authority> split_authority(std::string_view authority) {
  Authority split{authority, {}};
  std::string_view port_part;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    split.host = authority.substr(0, close + 1);
    port_part = authority.substr(close + 1);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    split.host = authority.substr(0, colon);
    port_part = authority.substr(colon);
  }
  if (!port_part.empty()) {
    if (port_part.size() < 2 || port_part.size() > 6 || port_part.front() != ':') return std::nullopt;
    split.port = port_part.substr(1);
    for (char c : split.port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return split;
}

}  // namespace varnel
