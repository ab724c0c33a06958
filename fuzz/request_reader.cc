// brellix's request reader on arbitrary bytes, held to the tree-building mapping it replaced: both
// refuse the same bodies, with the same message, or give JSON-equal Chat bodies and the same tools.
#include <cstdint>
#include <string>
#include <string_view>

#include "host_quirks.h"
#include "json_util.h"
#include "request_mapping.h"
#include "request_mapping_oracle.h"
#include "words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the quirk set, so every dialect meets every request shape.
  static const std::vector<std::string> sets = brellix::quirk_set_names();
  brellix::HostQuirks quirks = *brellix::quirks_named(sets[data[0] % sets.size()]);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  static brellix::RequestMapper mapper;
  brellix::RequestReading reading = mapper.map(std::string(body), quirks);
  brellix::json tree = brellix::parse_json(body);
  if (tree.is_discarded() || !tree.is_object()) {
    if (reading.is_object) varnel::fuzz::violated("a body the oracle refuses as JSON is refused");
    return 0;
  }
  if (!reading.is_object) varnel::fuzz::violated("a JSON object is read as one");
  auto expected = brellix::oracle::map_request(tree, quirks);
  if (!expected) {
    if (reading.body || reading.body.error().message() != expected.error().message()) {
      varnel::fuzz::violated("a request the oracle refuses is refused with the same message");
    }
    return 0;
  }
  if (!reading.body) varnel::fuzz::violated("a request the oracle maps is mapped");
  brellix::json written = brellix::json::parse(*reading.body, nullptr, false);
  if (written.is_discarded()) varnel::fuzz::violated("the written Chat body is JSON");
  if (written != expected->body) varnel::fuzz::violated("the written Chat body equals the oracle's");
  if (reading.tools != expected->tools || reading.dropped_tools != expected->dropped_tools) {
    varnel::fuzz::violated("the tool names equal the oracle's");
  }
  return 0;
}
