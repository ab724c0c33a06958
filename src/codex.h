#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"
#include "process.h"
#include "provider.h"

namespace varnel {

enum class SandboxMode { ReadOnly, WorkspaceWrite, DangerFullAccess };
enum class ApprovalPolicy { Never, OnRequest, OnFailure, Untrusted };

/// Exactly "read-only", "workspace-write" or "danger-full-access".
Result<SandboxMode> parse_sandbox_mode(std::string_view text);
/// Exactly "never", "on-request", "on-failure" or "untrusted".
Result<ApprovalPolicy> parse_approval_policy(std::string_view text);
std::string_view to_string(SandboxMode mode);
std::string_view to_string(ApprovalPolicy policy);

/// Everything one Codex launch is built from.
struct CodexLaunch {
  std::string codex_bin;
  ProviderProfile provider;
  std::vector<std::string> codex_args;
  std::optional<std::string> relay_url;  ///< normalized; absent for a local relay
  std::optional<std::string> model;
  std::optional<std::string> model_catalog;
  uint32_t context_window = 128000;
  uint16_t port = 4444;
  SandboxMode sandbox = SandboxMode::WorkspaceWrite;
  ApprovalPolicy approval = ApprovalPolicy::Never;
};

/// The Codex argument vector (element 0 the executable found) and the variables added to its
/// environment.
struct CodexCommand {
  std::vector<std::string> argv;
  EnvPairs env;
};

/// Appends "-c" and "{key}={value}"; `value` is already a TOML literal.
void push_config(std::vector<std::string>& argv, std::string_view key, std::string_view value);

Result<CodexCommand> build_codex_command(const CodexLaunch& launch);

/// Runs Codex in the foreground with inherited streams and waits for it.
Result<ExitStatus> exec_codex(CodexCommand command);

/// One entry of a generated model catalog.
struct CatalogModel {
  std::string slug;
  std::string display_name;
  std::string description;
  uint32_t context_window;
};

/// Writes the provider's models, stamped on Codex's own first bundled model, to
/// "models-{provider}-{port}.json" in the state directory. No path when the provider has no models.
Result<std::optional<std::filesystem::path>> write_provider_model_catalog(
    const std::string& codex_bin, const ProviderProfile& provider, uint16_t port,
    const std::optional<std::string>& model);

/// The first element of "models" in Codex's bundled catalog text, whatever its type; the whole text
/// must be one JSON value.
Result<nlohmann::json> bundled_model_template(std::string_view catalog_text);

/// A catalog document as the file holds it: pretty JSON with a two-space indent, object members in
/// byte order of their keys, non-ASCII text as it is, no newline at the end.
std::string catalog_text(const nlohmann::json& document);

Result<nlohmann::json> catalog_entry_from_template(const nlohmann::json& model_template,
                                                   const CatalogModel& model, size_t position);

/// The catalog path for a provider and port; creates the state directory.
Result<std::filesystem::path> model_catalog_file(std::string_view provider_name, uint16_t port);

}  // namespace varnel
