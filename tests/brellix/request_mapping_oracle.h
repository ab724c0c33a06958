#pragma once

#include "request_mapping.h"

namespace brellix::oracle {

/// The mapping as the relay did it on a JSON tree: what `RequestMapper` must agree with.
Result<ChatRequest> map_request(const json& request, const HostQuirks& quirks);

}  // namespace brellix::oracle
