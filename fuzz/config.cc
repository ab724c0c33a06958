// The configuration file reader on arbitrary text. Whatever it accepts must survive a save: the
// written text reads back as the same profiles, so a launch never meets a file it wrote itself and
// cannot read.
#include <cstdint>
#include <string_view>

#include "config.h"
#include "words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = varnel::ConfigFile::from_toml(text);
  if (!config) {
    if (config.error().message().empty()) varnel::fuzz::violated("a rejected file has a message");
    return 0;
  }
  std::string written = config->to_toml();
  auto again = varnel::ConfigFile::from_toml(written);
  if (!again) varnel::fuzz::violated("the written file reads back");
  if (again->default_profile != config->default_profile || again->profiles != config->profiles) {
    varnel::fuzz::violated("the written file reads back as the same profiles");
  }
  if (again->to_toml() != written) varnel::fuzz::violated("writing is stable");
  return 0;
}
