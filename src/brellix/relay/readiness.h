#pragma once

#include <chrono>
#include <optional>

#include "client_connection.h"
#include "http_request.h"
#include "http_response.h"
#include "ledger.h"
#include "upstream.h"

namespace brellix {

/// The answer to a probe of `/healthz` or `/readyz` that needs no call upstream: alive, draining,
/// or ready because the upstream answered lately. Nothing when the upstream must be asked
/// (`answer_readiness`, on a worker: it may take seconds).
std::optional<FixedAnswer> health_answer(const RequestHead& head, bool draining, const Ledger& ledger);

/// Answers `/readyz` by asking the upstream for its model list: ready when it answers at all, since
/// any status shows it is there, while a refused connection or a timeout does not. Returns whether
/// the connection can carry another request.
bool answer_readiness(ClientConnection& connection, const RequestHead& head, const Upstream& upstream,
                      Ledger& ledger, std::chrono::milliseconds write_timeout);

}  // namespace brellix
