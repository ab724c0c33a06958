#pragma once

#include <optional>
#include <string_view>

// What names this machine's loopback: the one place the relay's host check, its choice of a plain
// client for a local model server, its listen check and the proxy rules ask.
namespace varnel {

/// Whether `host` (a URL's host, with or without brackets around an IPv6 address) names this
/// machine's loopback: 127.0.0.0/8, ::1 (also as an IPv4-mapped 127 address), `localhost` and names
/// under it, each with or without a final dot.
bool is_loopback_host(std::string_view host);

/// `host` without the brackets around an IPv6 address, when it has them.
std::string_view unbracketed(std::string_view host);

/// The host and port of an authority ("example.com:8080", "[::1]", "localhost"), the host as
/// written (brackets kept) and the port without its colon, empty when none is given. Nothing when
/// a bracket is left open or the port is not 1 to 5 digits.
struct Authority {
  std::string_view host;
  std::string_view port;
};
std::optional<Authority> split_authority(std::string_view authority);

}  // namespace varnel
