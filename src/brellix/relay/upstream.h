#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_quirks.h"
#include "relay_settings.h"
#include "upstream_call.h"
#include "upstream_client.h"

namespace brellix {

/// One model server the relay sends requests to, as a value built once at start: a stream job
/// reads everything it needs of its upstream here, never in the settings.
struct Upstream {
  /// What records, metrics and messages call it: its name in the routes file, else its host.
  std::string name;
  /// Without a trailing slash; the Chat endpoint and the model list are beneath it.
  std::string base_url;
  /// The key sent to it; empty when the callers' own keys are forwarded, or it wants none.
  std::string key;
  /// Lower case, as a URL parser reads it; empty for a URL without one.
  std::string host;
  HostQuirks quirks;
  /// How bytes reach it; owned by the relay's `UpstreamClient`.
  Transport* transport = nullptr;
  /// Its row in the transport table ("loopback", "libcurl").
  std::string_view transport_name;
  /// What a request moved here is sent as; empty: the request's own model.
  std::string model;
  UpstreamRole role = UpstreamRole::Fallback;
  /// Its models' window in tokens; 0 when not known.
  uint32_t context_window = 0;
  /// A model server on this machine, which may take long to load a model before its first token.
  bool loopback = false;

  /// `{base_url}/chat/completions` and `{base_url}/models`.
  std::string completions_url;
  std::string models_url;

  /// The bearer token a request of a caller whose forwarded key is `forwarded_key` is sent with.
  const std::string& bearer(const std::string& forwarded_key) const { return key.empty() ? forwarded_key : key; }

  /// Whether it serves the model `id`: its configured list says, else what its own model list said when
  /// last asked (`list`).
  bool serves(std::string_view id) const;
  /// Whether it has a configured list, so that nobody need ask it for its own.
  bool has_fixed_models() const { return !fixed_models_.empty(); }
  const std::vector<std::string>& fixed_model_ids() const { return fixed_models_; }
  /// What its model list said; from any thread.
  void list(std::vector<std::string> ids) const;

 private:
  struct Listed;
  std::vector<std::string> fixed_models_;
  /// Shared by the copies of one upstream, and swapped whole when a list comes.
  std::shared_ptr<Listed> listed_;

  friend std::vector<Upstream> upstreams_from(const RelaySettings&, UpstreamClient&);
};

/// The upstreams the settings name, the primary first: the routes file's, else the one of
/// `--upstream`. Each one's quirks are the set its settings ask for by name, else those of its host;
/// it is reached through `client`'s transport for its URL.
std::vector<Upstream> upstreams_from(const RelaySettings& settings, UpstreamClient& client);

/// The quirks of the host of `upstream_url`; "generic" for a host none is known for.
HostQuirks quirks_for_upstream(std::string_view upstream_url);

}  // namespace brellix
