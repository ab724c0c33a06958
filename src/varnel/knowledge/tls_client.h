#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "net.h"

namespace varnel {

/// A CA file trusted beside the system's, and the variable that named it.
struct ExtraCa {
  std::string variable;
  std::string path;

  bool operator==(const ExtraCa&) const = default;
};

/// The CA file the environment adds to the system's, as Codex reads it: CODEX_CA_CERTIFICATE when
/// set and not empty, else SSL_CERT_FILE when set and not empty, else none. `env` gives a
/// variable's value when it is set.
std::optional<ExtraCa> extra_ca(const std::function<std::optional<std::string>(const char* name)>& env);

/// Sends one `method` request to an https:// `url` through libcurl and reads the whole answer within
/// `timeout`, with `http_request`'s headers, body and `max_body`. The server's certificate must chain
/// to a CA the system trusts or to one in `extra_ca` of the process environment. A proxy the
/// environment names is used as Codex would use it, except for a loopback host.
Result<HttpReply> tls_request(std::string_view method, std::string_view url, std::string_view headers,
                              std::string_view body, std::chrono::milliseconds timeout, size_t max_body = 8 << 20);

}  // namespace varnel
