#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "callers.h"
#include "client_connection.h"
#include "http_request.h"
#include "ledger.h"
#include "request_log.h"
#include "shared_counters.h"
#include "usage_limits.h"

namespace brellix {

/// Where `GET /v1/usage` finds what was spent: the counts every replica shares (with `--redis`),
/// else this replica's usage file.
struct UsageSources {
  bool shared = false;
  std::string usage_file;
  UsageLimits& limits;
  const Callers& callers;
};

/// Answers `GET /v1/usage?since=&until=&by=&user=`: the caller's own rows, or an admin's pick of
/// anyone's, with the caller's token budgets and what is left of them. Logs the request. Returns
/// whether the connection can carry another request.
bool answer_usage(ClientConnection& connection, const RequestHead& head, const Caller& caller,
                  const UsageSources& sources, Ledger& ledger, std::chrono::milliseconds write_timeout);

/// What a finished model request adds to its caller's shared usage of the day: one field per count
/// of its model ("gpt-5|tokens_in").
UsageFields usage_fields(const RequestRecord& record);

}  // namespace brellix
