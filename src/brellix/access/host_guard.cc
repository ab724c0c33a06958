#include "host_guard.h"

#include "loopback.h"
#include "text.h"

namespace brellix {

namespace {

// A Host that names this machine's loopback, with or without a port.
bool names_loopback(std::string_view host) {
  auto authority = varnel::split_authority(host);
  return authority && varnel::is_loopback_host(authority->host);
}

}  // namespace

bool names_host(std::string_view host, std::string_view public_host) {
  if (host.size() > public_host.size() && host[public_host.size()] == ':') host = host.substr(0, public_host.size());
  return varnel::equal_ignoring_case(host, public_host);
}

// A loopback listener answers to loopback names, and to the public name when one is given (a
// load balancer on the same machine passes the clients' Host on). A listener beyond loopback
// answers to the public name alone when one is given, and to any name otherwise: its keys, not
// its Host, keep strangers out.
bool host_allowed(std::string_view host, const HostRules& rules) {
  if (!rules.public_host.empty() && names_host(host, rules.public_host)) return true;
  if (varnel::is_loopback_host(rules.listen_host)) return names_loopback(host);
  return rules.public_host.empty();
}

// A web page can reach a loopback port too: by a cross-site fetch, which a browser marks with
// Origin or Sec-Fetch-Site, or after DNS rebinding under its own host name, which the Host
// shows. Neither is a client of this relay, and a keyless relay would lend it the caller's
// upstream. Codex and the launcher send none of these headers but a loopback Host.
std::optional<Refusal> browser_refusal(const RequestHead& head, const HostRules& rules) {
  std::string_view host = head.value("host");
  if (head.count("host") == 1 && host.empty()) return Refusal{400, "bad_request", "empty Host header"};
  if ((head.count("host") == 1 && !host_allowed(host, rules)) ||
      (!head.target_authority().empty() && !host_allowed(head.target_authority(), rules))) {
    return Refusal{421, "misdirected_request",
                   rules.public_host.empty() ? "this relay answers only to a loopback Host"
                                             : "this relay answers only to its public host name"};
  }
  std::string_view site = head.value("sec-fetch-site");
  if (head.count("origin") > 0 || (head.count("sec-fetch-site") > 0 && site != "none" && site != "same-origin")) {
    return Refusal{403, "forbidden", "requests from web pages are not served"};
  }
  return std::nullopt;
}

}  // namespace brellix
