// The top-level command-line grammar on arbitrary words. Parsing ends in a command or in help,
// version or a usage error with the documented statuses; it never throws or exits on its own.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "cli.h"
#include "words.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Environment fallbacks would make a run depend on the machine; each option is reached by words.
  for (const char* name : {"VARNEL_MODEL", "VARNEL_PORT", "VARNEL_CODEX_BIN", "VARNEL_RELAY_BIN", "VARNEL_RELAY_URL",
                           "VARNEL_APPROVAL", "VARNEL_SANDBOX", "VARNEL_CONTEXT_WINDOW", "VARNEL_PROVIDER",
                           "VARNEL_UPSTREAM", "VARNEL_API_KEY_ENV", "VARNEL_API_KEY"}) {
    ::unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = varnel::fuzz::split_words(data, size);
  auto parsed = varnel::parse_cli(words);
  if (auto* exit = std::get_if<varnel::args::Exit>(&parsed)) {
    if (exit->status != 0 && exit->status != 2) varnel::fuzz::violated("exit status 0 or 2");
    if (exit->text.empty()) varnel::fuzz::violated("help, version and usage errors say something");
    if ((exit->status == 2) != exit->to_stderr) varnel::fuzz::violated("usage errors, and only they, go to stderr");
  }
  return 0;
}
