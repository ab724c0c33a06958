#pragma once

#include <string_view>

#include "error.h"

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

}  // namespace varnel
