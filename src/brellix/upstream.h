#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace brellix {

using varnel::Result;

struct UpstreamRequest {
  std::string url;
  std::string body;
  /// Sent as `Authorization: Bearer ...` when not empty.
  std::string bearer;
  std::chrono::milliseconds connect_timeout{30000};
};

/// What the caller hears while one upstream call runs. Returning false from any callback aborts
/// the call.
struct UpstreamHandlers {
  /// Once, when the status line and headers are in; `retry_after` and `content_type` are those
  /// headers' values or empty.
  std::function<bool(long status, std::string_view retry_after, std::string_view content_type)> on_status;
  std::function<bool(std::string_view bytes)> on_body;
  /// After every pass of the transfer loop, and at least every `tick` while the call runs, data or
  /// not: the place to flush what the pass produced.
  std::function<bool()> on_tick;
  std::chrono::milliseconds tick{50};
};

struct UpstreamResult {
  long status = 0;
  /// The call was stopped by a handler.
  bool aborted = false;
};

/// Streaming POSTs to upstreams, keeping finished connections open for the next request.
class UpstreamClient {
 public:
  UpstreamClient();
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  /// Runs one streaming POST on the calling thread. Fails on transport errors (connection refused,
  /// TLS, timeouts) with libcurl's own explanation, or for a model server on loopback, which the
  /// relay's own client reaches (`LoopbackUpstream`), with that client's.
  Result<UpstreamResult> post_streaming(const UpstreamRequest& request, UpstreamHandlers& handlers);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

/// A whole answer to a GET, read into memory.
struct FetchedDocument {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string retry_after;
};

/// Limits of one `fetch_document`.
struct FetchLimits {
  size_t max_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds timeout{20000};
};

/// GETs `url` whole, sending `bearer` when not empty. Fails on transport errors, on a body larger
/// than `limits.max_bytes` and when the whole exchange takes longer than `limits.timeout`; an error
/// answer's (status 400 or above) body is cut at `limits.max_bytes` instead.
Result<FetchedDocument> fetch_document(const std::string& url, const std::string& bearer, const FetchLimits& limits);

/// Once per process, before any thread calls `post_streaming`.
void init_upstream();

}  // namespace brellix
