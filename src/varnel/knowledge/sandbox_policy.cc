#include "sandbox_policy.h"

#include <array>
#include <utility>

#include "text.h"

namespace varnel {

namespace {

constexpr std::array<std::pair<SandboxMode, std::string_view>, 3> sandbox_modes{{
    {SandboxMode::ReadOnly, "read-only"},
    {SandboxMode::WorkspaceWrite, "workspace-write"},
    {SandboxMode::DangerFullAccess, "danger-full-access"},
}};

constexpr std::array<std::pair<ApprovalPolicy, std::string_view>, 4> approval_policies{{
    {ApprovalPolicy::Never, "never"},
    {ApprovalPolicy::OnRequest, "on-request"},
    {ApprovalPolicy::OnFailure, "on-failure"},
    {ApprovalPolicy::Untrusted, "untrusted"},
}};

}  // namespace

Result<SandboxMode> parse_sandbox_mode(std::string_view text) {
  for (auto [mode, name] : sandbox_modes) {
    if (name == text) return mode;
  }
  return fail("unknown sandbox mode {}", debug_quote(text));
}

Result<ApprovalPolicy> parse_approval_policy(std::string_view text) {
  for (auto [policy, name] : approval_policies) {
    if (name == text) return policy;
  }
  return fail("unknown approval policy {}", debug_quote(text));
}

std::string_view to_string(SandboxMode mode) { return sandbox_modes[static_cast<size_t>(mode)].second; }

std::string_view to_string(ApprovalPolicy policy) {
  return approval_policies[static_cast<size_t>(policy)].second;
}

void push_config(std::vector<std::string>& argv, std::string_view key, std::string_view value) {
  argv.emplace_back("-c");
  argv.push_back(fmt::format("{}={}", key, value));
}

}  // namespace varnel
