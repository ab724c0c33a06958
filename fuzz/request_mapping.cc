// brellix's request translation on arbitrary JSON, for each upstream family: it gives a Chat body or
// an error for the user, and never throws, whatever shape Codex or anyone on the port sends.
#include <cstdint>
#include <string>
#include <string_view>

#include "host_quirks.h"
#include "json_util.h"
#include "request_mapping.h"
#include "words.h"

namespace {

const std::string_view kUpstreamHosts[] = {
    "127.0.0.1",   "api.deepseek.com", "api.moonshot.ai", "dashscope.aliyuncs.com", "api.mistral.ai",
    "api.groq.com", "api.x.ai",        "openrouter.ai",   "api.z.ai",               "api.openai.com"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the upstream, so every host's quirks meet every request shape.
  const auto& host = kUpstreamHosts[data[0] % std::size(kUpstreamHosts)];
  // Parsed as the relay parses a request body, with its nesting limit.
  brellix::json request = brellix::parse_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (request.is_discarded()) return 0;
  auto mapped = brellix::map_request(request, brellix::quirks_for_host(host));
  if (!mapped) {
    if (mapped.error().message().empty()) varnel::fuzz::violated("a refused request says why");
    return 0;
  }
  if (!mapped->body.is_object()) varnel::fuzz::violated("the Chat body is an object");
  brellix::dump(mapped->body);
  return 0;
}
