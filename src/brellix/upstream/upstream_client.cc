#include "upstream_client.h"

#include "curl_upstream.h"
#include "loopback_upstream.h"

namespace brellix {

struct UpstreamClient::Transports {
  LoopbackUpstream loopback;
  CurlUpstream curl;
};

namespace {

// One row per transport, tried in order; the last serves every URL. A new transport is a class
// and a row.
struct TransportRow {
  std::string_view name;
  bool (*serves)(std::string_view url);
  Transport& (*instance)(UpstreamClient::Transports& transports);
};

const TransportRow transport_rows[] = {
    // A model server on this machine: plain HTTP/1.1, none of libcurl's per-request cost.
    {"loopback", [](std::string_view url) { return loopback_target(url).has_value(); },
     [](UpstreamClient::Transports& t) -> Transport& { return t.loopback; }},
    {"libcurl", [](std::string_view) { return true; },
     [](UpstreamClient::Transports& t) -> Transport& { return t.curl; }},
};

const TransportRow& row_for(std::string_view url) {
  for (const TransportRow& row : transport_rows) {
    if (row.serves(url)) return row;
  }
  return transport_rows[std::size(transport_rows) - 1];
}

}  // namespace

UpstreamClient::UpstreamClient() : transports_(std::make_unique<Transports>()) {}
UpstreamClient::~UpstreamClient() = default;

Transport& UpstreamClient::transport_for(std::string_view url) { return row_for(url).instance(*transports_); }

std::string_view UpstreamClient::transport_name(std::string_view url) { return row_for(url).name; }

Result<UpstreamResult> UpstreamClient::post_streaming(const UpstreamRequest& request, UpstreamHandlers& handlers) {
  return transport_for(request.url).post_streaming(request, handlers);
}

}  // namespace brellix
