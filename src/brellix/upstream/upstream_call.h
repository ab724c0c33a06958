#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace brellix {

using varnel::Result;

/// One streaming POST to a model server.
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

/// One way of reaching model servers (libcurl, a plain client on loopback...). A transport is
/// shared by every stream: it keeps finished connections for the next call, and is called from
/// any thread.
class Transport {
 public:
  virtual ~Transport() = default;
  /// Runs one streaming POST on the calling thread. Fails on transport errors (connection refused,
  /// TLS, timeouts) with the transport's own explanation.
  virtual Result<UpstreamResult> post_streaming(const UpstreamRequest& request, UpstreamHandlers& handlers) = 0;
};

/// A whole answer to a GET, read into memory.
struct FetchedDocument {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string retry_after;
};

/// Limits of one document fetch.
struct FetchLimits {
  size_t max_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds timeout{20000};
};

}  // namespace brellix
