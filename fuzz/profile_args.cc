// The two grammars after a profile name on arbitrary words: each either gives its options or an
// error with a message, never an exit of its own.
#include <cstdint>
#include <cstdlib>

#include "cli.h"
#include "profile.h"
#include "words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = varnel::fuzz::split_words(data, size);
  auto run = varnel::parse_profile_run_args("fuzz", words);
  if (!run && run.error().message().empty()) varnel::fuzz::violated("a rejected launch says why");
  auto config = varnel::parse_profile_config_args(words);
  if (!config && config.error().message().empty()) varnel::fuzz::violated("a rejected config says why");
  return 0;
}
