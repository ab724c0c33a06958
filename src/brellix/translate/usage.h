#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_util.h"

namespace brellix {

/// Token counts in the Responses shape.
struct Usage {
  int64_t input = 0;
  int64_t cached = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  int64_t total = 0;
  /// Counts the upstream sent outside 0 to 2^53, read as zero as if it had not sent them:
  /// "completion_tokens=-5". A report with any such count is not recorded as usage.
  std::vector<std::string> dropped;
};

/// Appends the Responses usage object for `usage` to `out`, its members in sorted order as a
/// serialised tree would have them.
void append_usage_json(std::string& out, const Usage& usage);

/// Reads a Chat usage object (OpenAI, DeepSeek and Moonshot field names); nothing when it holds no
/// token counts. A count no real request can have (negative, or past 2^53, where a JSON number stops
/// being exact) is left out and named in `dropped`, so that it never reaches a sum.
std::optional<Usage> parse_usage(const json& usage);

}  // namespace brellix
