#include "usage.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace brellix {

namespace {

constexpr int64_t max_count = int64_t{1} << 53;

// The count under `key`, when the member is a number in range; one out of range is noted in
// `dropped` and reads as absent.
std::optional<int64_t> count_member(const json& object, std::string_view key, std::vector<std::string>& dropped) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  std::optional<int64_t> count = integer_member(object, key);
  if (count && *count >= 0 && *count <= max_count) return count;
  dropped.push_back(fmt::format("{}={}", key, dump(*value).substr(0, 40)));
  return std::nullopt;
}

}  // namespace

std::optional<Usage> parse_usage(const json& usage) {
  if (!usage.is_object()) return std::nullopt;
  // An object without the counts is no report of zero tokens.
  if (!member(usage, "prompt_tokens") && !member(usage, "completion_tokens") && !member(usage, "total_tokens")) {
    return std::nullopt;
  }
  Usage u;
  std::optional<int64_t> input = count_member(usage, "prompt_tokens", u.dropped);
  std::optional<int64_t> output = count_member(usage, "completion_tokens", u.dropped);
  std::optional<int64_t> total = count_member(usage, "total_tokens", u.dropped);
  u.input = input.value_or(0);
  u.output = output.value_or(0);
  // DeepSeek sends its own field beside the OpenAI one, and some gateways fill only one of them.
  const json* prompt_details = object_member(usage, "prompt_tokens_details");
  for (std::optional<int64_t> cached : {prompt_details ? count_member(*prompt_details, "cached_tokens", u.dropped) : std::nullopt,
                                        count_member(usage, "prompt_cache_hit_tokens", u.dropped),
                                        count_member(usage, "cached_tokens", u.dropped)}) {
    u.cached = std::max(u.cached, cached.value_or(0));
  }
  if (const json* details = object_member(usage, "completion_tokens_details")) {
    u.reasoning = count_member(*details, "reasoning_tokens", u.dropped).value_or(0);
  }
  // Both at most 2^53: the sum cannot overflow.
  u.total = total.value_or(u.input + u.output);
  return u;
}

void append_usage_json(std::string& out, const Usage& usage) {
  fmt::format_to(std::back_inserter(out),
                 R"({{"input_tokens":{},"input_tokens_details":{{"cached_tokens":{}}},"output_tokens":{},)"
                 R"("output_tokens_details":{{"reasoning_tokens":{}}},"total_tokens":{}}})",
                 usage.input, usage.cached, usage.output, usage.reasoning, usage.total);
}

}  // namespace brellix
