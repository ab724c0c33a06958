#include "codex.h"

#include <array>

#include <nlohmann/json.hpp>

#include "text.h"

namespace varnel {

namespace {

constexpr std::array<std::pair<SandboxMode, std::string_view>, 3> kSandboxModes{{
    {SandboxMode::ReadOnly, "read-only"},
    {SandboxMode::WorkspaceWrite, "workspace-write"},
    {SandboxMode::DangerFullAccess, "danger-full-access"},
}};

constexpr std::array<std::pair<ApprovalPolicy, std::string_view>, 4> kApprovalPolicies{{
    {ApprovalPolicy::Never, "never"},
    {ApprovalPolicy::OnRequest, "on-request"},
    {ApprovalPolicy::OnFailure, "on-failure"},
    {ApprovalPolicy::Untrusted, "untrusted"},
}};

}  // namespace

Result<SandboxMode> parse_sandbox_mode(std::string_view text) {
  for (auto [mode, name] : kSandboxModes) {
    if (name == text) return mode;
  }
  return fail("unknown sandbox mode {}", debug_quote(text));
}

Result<ApprovalPolicy> parse_approval_policy(std::string_view text) {
  for (auto [policy, name] : kApprovalPolicies) {
    if (name == text) return policy;
  }
  return fail("unknown approval policy {}", debug_quote(text));
}

std::string_view to_string(SandboxMode mode) { return kSandboxModes[static_cast<size_t>(mode)].second; }

std::string_view to_string(ApprovalPolicy policy) {
  return kApprovalPolicies[static_cast<size_t>(policy)].second;
}

}  // namespace varnel
