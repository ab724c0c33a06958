// The relay URL normaliser on arbitrary text: an accepted URL has an http(s) scheme, ends in "/v1"
// and is its own normal form; a rejected one gets one of the two messages a user can act on.
#include <cstdint>
#include <string_view>

#include "relay.h"
#include "words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = varnel::normalize_relay_base_url(text);
  if (!url) {
    const auto& message = url.error().message();
    if (message != "relay URL must not be empty" && message != "relay URL must start with http:// or https://") {
      varnel::fuzz::violated("a rejected URL gets a known message");
    }
    return 0;
  }
  if (!url->starts_with("http://") && !url->starts_with("https://")) varnel::fuzz::violated("scheme kept");
  if (!url->ends_with("/v1")) varnel::fuzz::violated("ends in /v1");
  if (url->size() > text.size() + 3) varnel::fuzz::violated("adds nothing but /v1");
  auto again = varnel::normalize_relay_base_url(*url);
  if (!again || *again != *url) varnel::fuzz::violated("normalising twice changes nothing");
  return 0;
}
