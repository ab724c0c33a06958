#include "provider.h"

#include <algorithm>

#include "files.h"
#include "text.h"

namespace varnel {

namespace {

constexpr ProviderModel deepseek_models[] = {
    {"deepseek-v4-pro", "DeepSeek-V4-Pro",
     "DeepSeek frontier model with thinking mode, 1M context, JSON output, and tool calls.", 1000000},
    {"deepseek-v4-flash", "DeepSeek-V4-Flash",
     "DeepSeek faster V4 model with thinking mode, 1M context, JSON output, and tool calls.", 1000000},
};

constexpr ProviderModel zai_models[] = {
    {"glm-5.2", "GLM-5.2",
     "Z.ai's flagship model for coding and long-horizon tasks with configurable reasoning effort.", 1000000},
};

constexpr ProviderModel kimi_models[] = {
    {"kimi-k3", "Kimi K3", "Kimi's flagship model for long-horizon coding, knowledge work, and reasoning.",
     1000000},
    {"kimi-k2.7-code", "Kimi K2.7 Code", "Kimi's strongest coding model for agentic coding workflows.", 256000},
    {"kimi-k2.7-code-highspeed", "Kimi K2.7 Code Highspeed",
     "High-speed Kimi K2.7 Code variant with the same model parameters.", 256000},
    {"kimi-k2.6", "Kimi K2.6", "Kimi general chat and multimodal model.", 256000, true},
};

constexpr ProviderModel qwen_models[] = {
    {"qwen3.7-max", "Qwen3.7 Max", "DashScope's strongest Qwen text-generation model.", 1000000},
    {"qwen3.7-plus", "Qwen3.7 Plus", "DashScope high-capability Qwen text-generation model.", 1000000},
    {"qwen3.6-flash", "Qwen3.6 Flash", "DashScope low-latency Qwen text-generation model.", 1000000},
};

constexpr ProviderModel mistral_models[] = {
    {"mistral-medium-3-5+2", "Mistral Medium 3.5",
     "Mistral frontier multimodal model optimized for agentic and coding use cases.", 256000, true},
    {"mistral-small-2603+1", "Mistral Small 4",
     "Mistral hybrid model unifying instruct, reasoning, and coding capabilities.", 256000, true},
    {"devstral-2512", "Devstral 2", "Mistral code agents model for software engineering tasks.", 256000},
};

constexpr ProviderModel groq_models[] = {
    {"openai/gpt-oss-120b", "GPT OSS 120B", "OpenAI's flagship open-weight model hosted by Groq.", 131072},
    {"groq/compound", "Groq Compound",
     "Groq agentic system that can use built-in tools such as web search and code execution.", 131072},
    {"llama-3.3-70b-versatile", "Llama 3.3 70B Versatile", "Groq production Llama 3.3 70B model.", 131072},
    {"qwen/qwen3.6-27b", "Qwen3.6 27B", "Qwen3.6 preview model hosted by Groq.", 131072},
};

constexpr ProviderModel xai_models[] = {
    {"grok-4.3", "Grok 4.3", "xAI's recommended general-purpose model with agentic tool calling.", 1000000, true},
    {"grok-build-0.1", "Grok Build 0.1", "xAI coding model trained for agentic coding workflows.", 256000},
};

constexpr ProviderModel openrouter_models[] = {
    {"openrouter/auto", "OpenRouter Auto",
     "OpenRouter router that automatically selects a suitable model for each prompt.", 128000},
};

constexpr std::string_view openrouter_upstream = "https://openrouter.ai/api/v1";

// A server on the user's own machine: the row of its kind, named as the kind is.
consteval ProviderEntry local(std::string_view kind, std::string_view api_key_env) {
  for (const ServerKind& server : local_server_kinds) {
    if (server.name == kind) {
      return {.name = server.name, .upstream = server.default_upstream, .api_key_env = api_key_env, .server = &server};
    }
  }
  throw "no such server kind";
}

constexpr ProviderEntry provider_rows[] = {
    {"openai", "https://api.openai.com/v1", "OPENAI_API_KEY", {}, "gpt-5.5", false},
    {"deepseek", "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY", deepseek_models},
    {"z", "https://api.z.ai/api/paas/v4", "ZAI_API_KEY", zai_models},
    {"zai", "https://api.z.ai/api/paas/v4", "ZAI_API_KEY", zai_models},
    {"kimi", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY", kimi_models},
    {"moonshot", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY", kimi_models},
    {"qwen", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY", qwen_models},
    {"dashscope", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY", qwen_models},
    {"mistral", "https://api.mistral.ai/v1", "MISTRAL_API_KEY", mistral_models},
    {"groq", "https://api.groq.com/openai/v1", "GROQ_API_KEY", groq_models},
    {"xai", "https://api.x.ai/v1", "XAI_API_KEY", xai_models},
    {"grok", "https://api.x.ai/v1", "XAI_API_KEY", xai_models},
    {"openrouter", openrouter_upstream, "OPENROUTER_API_KEY", openrouter_models},
    local("ollama", ""),
    local("lmstudio", ""),
    local("llamacpp", ""),
    local("vllm", "VLLM_API_KEY"),
    {.name = custom_provider, .upstream = openrouter_upstream, .api_key_env = "OPENAI_API_KEY", .needs_upstream = true},
};

const ProviderEntry* find_entry(std::string_view normalized_name) {
  for (const auto& entry : provider_rows) {
    if (entry.name == normalized_name) return &entry;
  }
  return nullptr;
}

}  // namespace

const ProviderEntry* find_provider(std::string_view name) { return find_entry(normalize_provider_name(name)); }

std::span<const ProviderEntry> provider_table() { return provider_rows; }

std::vector<std::string_view> builtin_provider_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : provider_rows) names.push_back(entry.name);
  return names;
}

std::string normalize_provider_name(std::string_view name) {
  std::string out(trim_unicode(name));
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; });
  return out;
}

Result<ProviderDefaults> provider_defaults(std::string_view normalized_name) {
  if (const auto* entry = find_entry(normalized_name)) return ProviderDefaults{entry->upstream, entry->api_key_env};
  return fail("unknown provider {}; use --upstream/--api-key-env with --provider custom",
              debug_quote(normalized_name));
}

std::span<const ProviderModel> provider_models(std::string_view name) {
  if (const auto* entry = find_entry(normalize_provider_name(name))) return entry->models;
  return {};
}

std::optional<std::string_view> default_model(std::string_view name) {
  const auto* entry = find_entry(normalize_provider_name(name));
  if (!entry) return std::nullopt;
  if (!entry->models.empty()) return entry->models.front().id;
  if (!entry->default_model.empty()) return entry->default_model;
  return std::nullopt;
}

std::optional<std::string_view> server_start_command(std::string_view name) {
  const ServerKind* server = provider_server(name);
  if (!server) return std::nullopt;
  return server->start;
}

const ServerKind* provider_server(std::string_view name) {
  const auto* entry = find_entry(normalize_provider_name(name));
  return entry ? entry->server : nullptr;
}

bool is_builtin_provider(std::string_view name) { return find_entry(normalize_provider_name(name)) != nullptr; }

Result<ProviderProfile> ProviderProfile::resolve(const ProviderArgs& args) {
  std::string name = normalize_provider_name(args.provider);
  auto defaults = provider_defaults(name);
  if (!defaults) return propagate(defaults);
  const ProviderEntry& row = *find_entry(name);
  ProviderProfile provider{
      .name = std::move(name),
      .upstream = args.upstream.value_or(std::string(defaults->upstream)),
      .api_key_env = args.api_key_env.value_or(
          std::string(args.remote_relay ? remote_relay_key_env : defaults->api_key_env)),
      .api_key = args.api_key,
      .key_required = args.remote_relay || !row.server || args.api_key_env.has_value(),
      .relay = row.needs_relay,
      .server = row.server,
      .quirks = std::string(row.quirks),
  };
  // The one reading of the key variable in a launch.
  if (provider.api_key) {
    provider.key_state = provider.api_key->empty() ? KeyState::GivenEmpty : KeyState::Given;
    provider.key = provider.api_key;
  } else if (provider.api_key_env.empty()) {
    provider.key_state = KeyState::NoVariable;
  } else if (auto value = get_env(provider.api_key_env.c_str()); !value) {
    provider.key_state = KeyState::Unset;
  } else if (value->empty()) {
    provider.key_state = KeyState::Empty;
  } else if (!is_valid_utf8(*value)) {
    provider.key_state = KeyState::NotUtf8;
  } else {
    provider.key_state = KeyState::Present;
    provider.key = std::move(*value);
  }
  return provider;
}

Result<> ProviderProfile::check_key(const std::optional<std::string>& profile) const {
  if (!key_required) return {};
  std::string rename = profile ? fmt::format("varnel {} config --api-key-env NAME", *profile) : "--api-key-env NAME";
  std::string_view problem;
  switch (key_state) {
    case KeyState::Present:
    case KeyState::Given: return {};
    case KeyState::GivenEmpty: return fail("the key given by --api-key or VARNEL_API_KEY is empty; give the real one");
    case KeyState::NoVariable: return fail("no key variable is named; name one: {}", rename);
    case KeyState::Unset: problem = "is not set"; break;
    case KeyState::Empty: problem = "is empty"; break;
    case KeyState::NotUtf8: problem = "is not valid UTF-8"; break;
  }
  return fail("{} {}; export {}=… (or name another variable: {})", api_key_env, problem, api_key_env, rename);
}

}  // namespace varnel
