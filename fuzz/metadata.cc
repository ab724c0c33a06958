// The relay metadata reader on arbitrary bytes: a record it accepts, written again in the six-line
// layout, reads back as the same record.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "relay.h"
#include "words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto metadata = varnel::parse_metadata(text);
  if (!metadata) return 0;
  std::string written = varnel::format_metadata(*metadata);
  if (std::ranges::count(written, '\n') != 5) varnel::fuzz::violated("the written record has six lines");
  auto again = varnel::parse_metadata(written);
  if (!again) varnel::fuzz::violated("the written record reads back");
  if (again->pid != metadata->pid || again->port != metadata->port || again->upstream != metadata->upstream ||
      again->api_key_env != metadata->api_key_env) {
    varnel::fuzz::violated("the written record reads back the same");
  }
  return 0;
}
