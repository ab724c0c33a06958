#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defaults.h"
#include "error.h"
#include "process.h"
#include "sandbox_policy.h"

namespace varnel {

/// The Codex argument vector (element 0 the executable found) and the variables added to its
/// environment.
struct CodexCommand {
  std::vector<std::string> argv;
  EnvPairs env;
};

/// Appends "-c" and "{key}={value}"; `value` is already a TOML literal.
void push_config(std::vector<std::string>& argv, std::string_view key, std::string_view value);

/// Where the Codex executable named `codex_bin` is: a path as it is, a bare name along PATH.
Result<std::string> find_codex(const std::string& codex_bin);

/// Runs Codex in the foreground with inherited streams and waits for it.
Result<ExitStatus> exec_codex(CodexCommand command);

}  // namespace varnel
