#pragma once

#include <string>
#include <string_view>

#include "host_quirks.h"
#include "upstream_call.h"
#include "upstream_client.h"

namespace brellix {

struct RelaySettings;

/// One model server the relay sends requests to, as a value built once at start: a stream job
/// reads everything it needs of its upstream here, never in the settings.
struct Upstream {
  /// What the log and the start-up line call it: its host.
  std::string name;
  /// Without a trailing slash; the Chat endpoint and the model list are beneath it.
  std::string base_url;
  /// The key sent to it; empty when the callers' own keys are forwarded.
  std::string key;
  /// Lower case, as a URL parser reads it; empty for a URL without one.
  std::string host;
  HostQuirks quirks;
  /// How bytes reach it; owned by the relay's `UpstreamClient`.
  Transport* transport = nullptr;
  /// Its row in the transport table ("loopback", "libcurl").
  std::string_view transport_name;

  /// `{base_url}/chat/completions` and `{base_url}/models`.
  std::string completions_url;
  std::string models_url;

  /// The bearer token a request of a caller whose forwarded key is `forwarded_key` is sent with.
  const std::string& bearer(const std::string& forwarded_key) const { return key.empty() ? forwarded_key : key; }
};

/// The upstream the settings name, its quirks the set they ask for by name or else those of its
/// host, reached through `client`'s transport for its URL.
Upstream upstream_from(const RelaySettings& settings, UpstreamClient& client);

/// The quirks of the host of `upstream_url`; "generic" for a host none is known for.
HostQuirks quirks_for_upstream(std::string_view upstream_url);

}  // namespace brellix
