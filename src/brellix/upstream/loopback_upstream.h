#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "upstream_call.h"

namespace brellix {

/// Where a plain-HTTP URL on this machine's loopback points.
struct LoopbackTarget {
  /// As the URL writes it, brackets around an IPv6 address removed.
  std::string host;
  std::string port;
  /// The `Host` header: the URL's authority as written.
  std::string authority;
  /// The path and query, starting with "/".
  std::string path;
};

/// The target of `url` when it is an http:// URL whose host is 127.0.0.0/8, ::1 or `localhost`,
/// with nothing in it that needs more than a plain request (user information, a fragment, a
/// percent-escaped host); nothing otherwise.
std::optional<LoopbackTarget> loopback_target(std::string_view url);

/// Streaming POSTs over plain HTTP/1.1 to a model server on this machine's loopback, keeping
/// finished connections for the next request.
///
/// A local model server is where the relay's own cost shows: no network and no TLS stand beside it.
/// For these requests libcurl's generality is pure overhead (a liveness poll of a kept connection,
/// a poll before every read, the proxy variables looked up on every request), and none of what it
/// brings applies: loopback is never proxied and never encrypted, and no content coding is asked
/// for. Each read here is one blocking `recv` with the handlers' tick as its timeout. Every other
/// upstream goes through libcurl.
class LoopbackUpstream final : public Transport {
 public:
  LoopbackUpstream() = default;
  LoopbackUpstream(const LoopbackUpstream&) = delete;
  LoopbackUpstream& operator=(const LoopbackUpstream&) = delete;

  /// For a `request.url` that `loopback_target` reads. A kept connection the server has closed
  /// meanwhile is replaced by a new one, once, when not a byte of an answer came on it.
  Result<UpstreamResult> post_streaming(const UpstreamRequest& request, UpstreamHandlers& handlers) override;

 private:
  struct Idle {
    std::string key;
    varnel::Fd fd;
  };

  varnel::Fd take(const std::string& key);
  void give(std::string key, varnel::Fd fd);

  std::mutex mutex_;
  /// Most recently used last.
  std::vector<Idle> idle_;
};

}  // namespace brellix
