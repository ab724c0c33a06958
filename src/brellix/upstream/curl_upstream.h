#pragma once

#include <memory>
#include <string>

#include "upstream_call.h"

namespace brellix {

/// Streaming POSTs through libcurl: https, and http to any host but a loopback one (which may go
/// through the proxy the environment names). Finished connections and TLS sessions are kept for
/// the next request.
class CurlUpstream final : public Transport {
 public:
  CurlUpstream();
  ~CurlUpstream() override;
  CurlUpstream(const CurlUpstream&) = delete;
  CurlUpstream& operator=(const CurlUpstream&) = delete;

  /// Fails with libcurl's own explanation.
  Result<UpstreamResult> post_streaming(const UpstreamRequest& request, UpstreamHandlers& handlers) override;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

/// GETs `url` whole, sending `bearer` when not empty. Fails on transport errors, on a body larger
/// than `limits.max_bytes` and when the whole exchange takes longer than `limits.timeout`; an error
/// answer's (status 400 or above) body is cut at `limits.max_bytes` instead.
Result<FetchedDocument> fetch_document(const std::string& url, const std::string& bearer, const FetchLimits& limits);

/// Once per process, before any thread calls a transport.
void init_upstream();

}  // namespace brellix
