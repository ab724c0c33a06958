#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "callers.h"
#include "client_connection.h"
#include "http_request.h"
#include "ledger.h"
#include "upstream.h"

namespace brellix {

/// Answers `GET /v1/models` with the upstream's own model list, passed through unchanged so that
/// whoever asks reads each provider's extra fields (context windows, modalities) as the provider
/// wrote them; an upstream failure as an error answer. Logs the request. Returns whether the
/// connection can carry another request.
bool answer_models(ClientConnection& connection, const RequestHead& head, const Caller& caller,
                   const Upstream& upstream, Ledger& ledger, std::chrono::milliseconds write_timeout);

/// Answers `GET /v1/models` on a relay with several upstreams: every upstream's models in one list,
/// each marked `owned_by` its upstream's name; an id two upstreams serve appears once, under the
/// first. An upstream with a list in the routes file is not asked; one that does not answer is left
/// out, unless it is the primary, whose failure is the answer's as with one upstream.
/// `GET /v1/models?upstream=NAME` asks for one upstream's own list instead, as `answer_models`.
bool answer_model_union(ClientConnection& connection, const RequestHead& head, const Caller& caller,
                        const std::vector<Upstream>& upstreams, Ledger& ledger, std::chrono::milliseconds write_timeout);

/// The ids of an OpenAI-style model list (`{"data": [{"id": ...}, ...]}`); none when it is not one.
std::vector<std::string> listed_model_ids(std::string_view body);

}  // namespace brellix
