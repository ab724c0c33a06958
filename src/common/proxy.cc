#include "proxy.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "text.h"

namespace varnel {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The entries of a no-proxy list: curl and the Rust and Go HTTP clients all split on commas and
// trim white space around each entry.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    size_t comma = std::min(list.find(','), list.size());
    if (std::string_view entry = trimmed(list.substr(0, comma)); !entry.empty()) out.push_back(entry);
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return out;
}

bool names(std::span<const std::string_view> list, std::string_view host) {
  return std::ranges::any_of(list, [&](std::string_view entry) {
    return entry == "*" || equal_ignoring_case(unbracketed(entry), host);
  });
}

// The variables libcurl, Codex's HTTP client and most other programs read, lower case first as
// libcurl prefers it.
constexpr const char* proxy_variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY"};
constexpr const char* no_proxy_variables[] = {"no_proxy", "NO_PROXY"};

}  // namespace

std::string no_proxy_with_loopback(std::string_view no_proxy) {
  std::vector<std::string_view> present = entries(no_proxy);
  std::string out(trimmed(no_proxy));
  while (out.ends_with(',') || (!out.empty() && std::isspace(static_cast<unsigned char>(out.back())))) out.pop_back();
  for (std::string_view host : loopback_no_proxy) {
    if (names(present, host)) continue;
    if (!out.empty()) out += ',';
    out += host;
  }
  return out;
}

ProxyEnvironment proxy_environment(const std::function<std::optional<std::string>(const char* name)>& env) {
  ProxyEnvironment found;
  for (const char* name : proxy_variables) {
    if (auto value = env(name); value && !trimmed(*value).empty()) found.set.emplace_back(name);
  }
  bool any_list = false;
  bool all_exempt = true;
  for (const char* name : no_proxy_variables) {
    auto value = env(name);
    if (!value) continue;
    any_list = true;
    std::vector<std::string_view> list = entries(*value);
    all_exempt = all_exempt && std::ranges::all_of(loopback_no_proxy, [&](std::string_view host) { return names(list, host); });
  }
  found.loopback_exempt = any_list && all_exempt;
  return found;
}

}  // namespace varnel
