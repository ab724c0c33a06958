#pragma once

#include <chrono>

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

}  // namespace brellix
