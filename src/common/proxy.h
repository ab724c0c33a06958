#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback.h"

// What the proxy variables in a user's environment mean for connections to this machine's own
// loopback: the relay Codex talks to, and a local model server the relay talks to.
namespace varnel {

/// The hosts a program talking to a local relay must reach without a proxy.
inline constexpr std::string_view loopback_no_proxy[] = {"127.0.0.1", "localhost", "::1"};

/// `no_proxy` (a NO_PROXY or no_proxy value, possibly empty) with each of `loopback_no_proxy` that
/// it does not already name appended: the user's entries stay as they were, in their order, and
/// none is added twice.
std::string no_proxy_with_loopback(std::string_view no_proxy);

/// The proxy variables of an environment, for a one-line report.
struct ProxyEnvironment {
  /// The proxy variables set to a non-empty value ("HTTPS_PROXY", "all_proxy"...), in a fixed order.
  std::vector<std::string> set;
  /// Whether every NO_PROXY / no_proxy that is set names each loopback host (or is `*`); false
  /// when neither is set.
  bool loopback_exempt = false;

  /// Whether a program that honours them would send a request for 127.0.0.1 to a proxy.
  bool loopback_proxied() const { return !set.empty() && !loopback_exempt; }
};

/// Reads the proxy variables through `env`, which gives a variable's value when it is set.
ProxyEnvironment proxy_environment(const std::function<std::optional<std::string>(const char* name)>& env);

}  // namespace varnel
