#pragma once

#include <memory>
#include <string_view>

#include "upstream_call.h"

namespace brellix {

/// The transports a relay reaches model servers with, one of each, and the choice between them by
/// URL: the first row of a table whose test the URL passes.
class UpstreamClient {
 public:
  UpstreamClient();
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  /// The transport that serves `url`; every URL has one.
  Transport& transport_for(std::string_view url);
  /// The name of that transport's row ("loopback", "libcurl"), for the start-up line.
  static std::string_view transport_name(std::string_view url);

  /// `post_streaming` of the transport for `request.url`.
  Result<UpstreamResult> post_streaming(const UpstreamRequest& request, UpstreamHandlers& handlers);

  /// One of each transport; the table in the source says which serves a URL.
  struct Transports;

 private:
  std::unique_ptr<Transports> transports_;
};

}  // namespace brellix
