#include "host_quirks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>


namespace brellix {

namespace {

using Domains = std::vector<std::string_view>;

struct QuirkRow {
  Domains domains;
  HostQuirks quirks;
};

// One row per quirk set: the host domains it is chosen for (a domain matches itself and its
// subdomains), then what differs from the generic set. The first row whose domain matches wins.
const QuirkRow quirk_rows[] = {
    // DeepSeek documents JSON mode as json_object only.
    {{"deepseek.com"},
     {.name = "deepseek", .thinking = ThinkingSwitch::ThinkingType, .reasoning_on_tool_turns = true,
      .json_schema_format = false}},
    {{"moonshot.ai", "moonshot.cn"},
     {.name = "moonshot", .thinking = ThinkingSwitch::ThinkingType, .reasoning_on_tool_turns = true}},
    {{"aliyuncs.com"},
     {.name = "dashscope", .thinking = ThinkingSwitch::EnableThinking, .max_completion_tokens = true}},
    // Mistral answers 422 to any field it does not know, reasoning_content included.
    {{"mistral.ai"},
     {.name = "mistral", .pass_back = ReasoningPassBack::None, .stream_usage_option = false,
      .call_ids = CallIdForm::NineAlphanumeric}},
    {{"groq.com"},
     {.name = "groq", .pass_back = ReasoningPassBack::None, .max_completion_tokens = true, .max_tools = 128}},
    {{"x.ai"}, {.name = "xai", .pass_back = ReasoningPassBack::None}},
    {{"openrouter.ai"},
     {.name = "openrouter", .pass_back = ReasoningPassBack::Reasoning, .reasoning_details = true, .session_id = true,
      .cache_breakpoints = true}},
    {{"z.ai", "bigmodel.cn"},
     {.name = "zai", .thinking = ThinkingSwitch::ThinkingType, .parallel_tool_calls = false}},
    // Cerebras answers 400 to parallel_tool_calls, the penalties, logit_bias and service_tier (the
    // relay forwards none of the last three), and to a tool_choice that forces a call.
    {{"cerebras.ai"},
     {.name = "cerebras", .pass_back = ReasoningPassBack::None, .parallel_tool_calls = false,
      .forced_tool_choice = false}},
    {{"googleapis.com"}, {.name = "google", .pass_back = ReasoningPassBack::None, .gemini_schemas = true}},
    {{"openai.com"}, {.name = "openai", .pass_back = ReasoningPassBack::None, .max_completion_tokens = true}},
};

// How a word in the model id changes a quirk, whatever set it came from.
enum class ModelEffect {
  /// Matching models get the quirk on any host.
  TurnOn,
  /// A set that has the quirk keeps it only for models that match one of the quirk's words.
  KeepIfMatched,
};

struct ModelRow {
  std::string_view word;
  bool HostQuirks::*quirk;
  ModelEffect effect;
};

// Words are matched case-insensitively anywhere in the model id (a router prefixes its own names).
// OpenAI, DeepSeek and Gemini models are cached without markers; Anthropic and Alibaba cache only
// what a breakpoint closes.
constexpr ModelRow model_rows[] = {
    {"gemini", &HostQuirks::gemini_schemas, ModelEffect::TurnOn},
    {"anthropic/", &HostQuirks::cache_breakpoints, ModelEffect::KeepIfMatched},
    {"claude", &HostQuirks::cache_breakpoints, ModelEffect::KeepIfMatched},
    {"qwen", &HostQuirks::cache_breakpoints, ModelEffect::KeepIfMatched},
};

bool host_in_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

HostQuirks quirks_for_host(std::string_view host) {
  for (const QuirkRow& row : quirk_rows) {
    if (std::ranges::any_of(row.domains, [&](std::string_view domain) { return host_in_domain(host, domain); })) {
      return row.quirks;
    }
  }
  return HostQuirks{};
}

std::optional<HostQuirks> quirks_named(std::string_view name) {
  if (name == HostQuirks{}.name) return HostQuirks{};
  for (const QuirkRow& row : quirk_rows) {
    if (row.quirks.name == name) return row.quirks;
  }
  return std::nullopt;
}

std::vector<std::string> quirk_set_names() {
  std::vector<std::string> names = {HostQuirks{}.name};
  for (const QuirkRow& row : quirk_rows) names.push_back(row.quirks.name);
  return names;
}

HostQuirks quirks_for_model(HostQuirks host, std::string_view model) {
  std::string lower(model);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The quirks some KeepIfMatched row names, and whether one of their words matched.
  std::array<std::pair<bool HostQuirks::*, bool>, std::size(model_rows)> kept{};
  size_t kept_count = 0;
  for (const ModelRow& row : model_rows) {
    bool matched = lower.find(row.word) != std::string::npos;
    if (row.effect == ModelEffect::TurnOn) {
      if (matched) host.*row.quirk = true;
      continue;
    }
    auto end = kept.begin() + static_cast<ptrdiff_t>(kept_count);
    auto it = std::ranges::find(kept.begin(), end, row.quirk, &std::pair<bool HostQuirks::*, bool>::first);
    if (it == end) {
      *it = {row.quirk, false};
      ++kept_count;
    }
    it->second |= matched;
  }
  for (size_t i = 0; i < kept_count; ++i) {
    if (!kept[i].second) host.*kept[i].first = false;
  }
  return host;
}

}  // namespace brellix
