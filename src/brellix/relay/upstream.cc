#include "upstream.h"

#include "relay_settings.h"
#include "url.h"

namespace brellix {

Upstream upstream_from(const RelaySettings& settings, UpstreamClient& client) {
  Upstream upstream;
  upstream.base_url = settings.upstream;
  upstream.completions_url = settings.upstream + "/chat/completions";
  upstream.models_url = settings.upstream + "/models";
  upstream.host = url_host(settings.upstream);
  upstream.name = upstream.host;
  upstream.key = settings.api_key;
  upstream.quirks = settings.quirks.empty() ? quirks_for_host(upstream.host)
                                            : quirks_named(settings.quirks).value_or(HostQuirks{});
  upstream.transport = &client.transport_for(settings.upstream);
  upstream.transport_name = UpstreamClient::transport_name(settings.upstream);
  return upstream;
}

HostQuirks quirks_for_upstream(std::string_view upstream_url) { return quirks_for_host(url_host(upstream_url)); }

}  // namespace brellix
