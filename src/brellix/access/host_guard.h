#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_request.h"

namespace brellix {

/// The names a relay answers to: loopback names on a loopback listener, and its public name when it
/// has one.
struct HostRules {
  /// The numeric address the relay listens on, IPv6 without brackets.
  std::string listen_host;
  /// The name clients use for a relay on a non-loopback listener; empty when none is given.
  std::string public_host;
};

/// Why a request is refused before anyone looks at its key.
struct Refusal {
  int status = 0;
  std::string_view code;
  std::string_view message;
};

/// Whether a Host names `public_host`, with or without a port.
bool names_host(std::string_view host, std::string_view public_host);

/// Whether a listener under `rules` answers to a request whose Host (or absolute-form authority)
/// is `host`.
bool host_allowed(std::string_view host, const HostRules& rules);

/// The refusal of a request that no client of this relay sends: an empty Host, a Host the relay
/// does not answer to, or a fetch from a web page; nothing for any other.
std::optional<Refusal> browser_refusal(const RequestHead& head, const HostRules& rules);

}  // namespace brellix
