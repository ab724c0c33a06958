#include "fetch.h"

#include "text.h"
#include "tls_client.h"

namespace varnel {

namespace {

using Client = Result<HttpReply> (*)(std::string_view method, std::string_view url, std::string_view headers,
                                     std::string_view body, std::chrono::milliseconds timeout, size_t max_body);

struct Scheme {
  std::string_view prefix;
  Client client;
};

// Plain http stays on varnel's own client: it is what loopback and a local model server are asked
// over, and it needs no library loaded for it.
constexpr Scheme schemes[] = {
    {"http://", http_request},
    {"https://", tls_request},
};

}  // namespace

Result<HttpReply> fetch(std::string_view method, std::string_view url, std::string_view headers, std::string_view body,
                        std::chrono::milliseconds timeout, size_t max_body) {
  for (const Scheme& scheme : schemes) {
    if (equal_ignoring_case(url.substr(0, scheme.prefix.size()), scheme.prefix)) return scheme.client(method, url, headers, body, timeout, max_body);
  }
  return fail("not an http or https URL: {}", url);
}

}  // namespace varnel
