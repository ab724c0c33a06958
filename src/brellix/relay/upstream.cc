#include "upstream.h"

#include <algorithm>
#include <mutex>

#include "loopback.h"
#include "url.h"

namespace brellix {

struct Upstream::Listed {
  std::mutex mutex;
  std::shared_ptr<const std::vector<std::string>> ids = std::make_shared<const std::vector<std::string>>();
};

bool Upstream::serves(std::string_view id) const {
  if (!fixed_models_.empty()) return std::ranges::find(fixed_models_, id) != fixed_models_.end();
  if (!listed_) return false;
  std::shared_ptr<const std::vector<std::string>> ids;
  {
    std::lock_guard lock(listed_->mutex);
    ids = listed_->ids;
  }
  return std::ranges::find(*ids, id) != ids->end();
}

void Upstream::list(std::vector<std::string> ids) const {
  if (!listed_) return;
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(ids));
  std::lock_guard lock(listed_->mutex);
  listed_->ids = std::move(fresh);
}

namespace {

Upstream upstream_at(const UpstreamSettings& settings, UpstreamClient& client) {
  Upstream upstream;
  upstream.base_url = settings.url;
  upstream.completions_url = settings.url + "/chat/completions";
  upstream.models_url = settings.url + "/models";
  upstream.host = url_host(settings.url);
  upstream.name = settings.name.empty() ? upstream.host : settings.name;
  upstream.key = settings.key;
  upstream.quirks = settings.quirks.empty() ? quirks_for_host(upstream.host)
                                            : quirks_named(settings.quirks).value_or(HostQuirks{});
  upstream.transport = &client.transport_for(settings.url);
  upstream.transport_name = UpstreamClient::transport_name(settings.url);
  upstream.model = settings.model;
  upstream.role = settings.role;
  upstream.context_window = settings.context_window;
  upstream.loopback = varnel::is_loopback_host(upstream.host);
  return upstream;
}

}  // namespace

std::vector<Upstream> upstreams_from(const RelaySettings& settings, UpstreamClient& client) {
  std::vector<Upstream> upstreams;
  if (settings.routes.empty()) {
    upstreams.push_back(upstream_at(
        UpstreamSettings{.url = settings.upstream, .key = settings.api_key, .quirks = settings.quirks}, client));
    return upstreams;
  }
  for (const UpstreamSettings& route : settings.routes) {
    Upstream upstream = upstream_at(route, client);
    upstream.fixed_models_ = route.models;
    upstream.listed_ = std::make_shared<Upstream::Listed>();
    upstreams.push_back(std::move(upstream));
  }
  return upstreams;
}

HostQuirks quirks_for_upstream(std::string_view upstream_url) { return quirks_for_host(url_host(upstream_url)); }

}  // namespace brellix
