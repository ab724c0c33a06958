#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defaults.h"
#include "error.h"
#include "process.h"

namespace varnel {

enum class SandboxMode { ReadOnly, WorkspaceWrite, DangerFullAccess };
enum class ApprovalPolicy { Never, OnRequest, OnFailure, Untrusted };

/// What a launch uses unless told otherwise; the other defaults are in defaults.h.
inline constexpr SandboxMode default_sandbox = SandboxMode::WorkspaceWrite;
inline constexpr ApprovalPolicy default_approval = ApprovalPolicy::Never;

/// Exactly "read-only", "workspace-write" or "danger-full-access".
Result<SandboxMode> parse_sandbox_mode(std::string_view text);
/// Exactly "never", "on-request", "on-failure" or "untrusted".
Result<ApprovalPolicy> parse_approval_policy(std::string_view text);
std::string_view to_string(SandboxMode mode);
std::string_view to_string(ApprovalPolicy policy);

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
