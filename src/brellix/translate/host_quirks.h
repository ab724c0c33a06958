#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix {

/// Where an upstream wants the reasoning of earlier assistant turns, if anywhere.
enum class ReasoningPassBack { None, ReasoningContent, Reasoning };

/// How the model's thinking is switched off when Codex asks for effort "none".
enum class ThinkingSwitch { None, ThinkingType, EnableThinking };

/// The form tool-call ids in the history must have.
enum class CallIdForm { Any, NineAlphanumeric };

/// What one Chat Completions host accepts beyond the common subset, chosen by the upstream's host name
/// and refined by the model id (a router serves models with dialects of their own).
struct HostQuirks {
  std::string name = "generic";
  ReasoningPassBack pass_back = ReasoningPassBack::ReasoningContent;
  ThinkingSwitch thinking = ThinkingSwitch::None;
  /// Structured reasoning (`reasoning_details`) goes back beside the reasoning text.
  bool reasoning_details = false;
  /// Thinking models that refuse an assistant turn with tool calls but no `reasoning_content`.
  bool reasoning_on_tool_turns = false;
  bool stream_usage_option = true;
  bool parallel_tool_calls = true;
  /// `tool_choice` may force a call ("required"); without it only "auto" and "none" are accepted.
  bool forced_tool_choice = true;
  bool json_schema_format = true;
  bool max_completion_tokens = false;
  CallIdForm call_ids = CallIdForm::Any;
  /// The most tools one request may offer; 0 when no limit is known.
  size_t max_tools = 0;
  /// Tool parameter schemas keep to the JSON-schema subset Gemini accepts.
  bool gemini_schemas = false;
  /// The router sends Codex's session id as `session_id`, so that a conversation stays on one
  /// provider and its cache.
  bool session_id = false;
  /// The router caches a prompt only up to explicit `cache_control` breakpoints (for this model).
  bool cache_breakpoints = false;
};

/// The quirks of an upstream's host (lower-case, as a URL parser gives it); "generic" for a host none
/// is known for.
HostQuirks quirks_for_host(std::string_view host);

/// The quirk set called `name` ("generic" included), for an upstream whose host does not tell.
std::optional<HostQuirks> quirks_named(std::string_view name);

/// The names `quirks_named` knows, "generic" first.
std::vector<std::string> quirk_set_names();

/// `host` refined for one model id: Gemini models take the schema subset on any host, and on
/// OpenRouter only Anthropic and Qwen models need cache breakpoints.
HostQuirks quirks_for_model(HostQuirks host, std::string_view model);

}  // namespace brellix
