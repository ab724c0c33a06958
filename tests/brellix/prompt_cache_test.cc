// A long Codex session replayed against a scripted OpenRouter that caches the way OpenRouter
// documents it for Anthropic and Qwen models: a prompt prefix is written to the cache at each
// `cache_control` breakpoint (at most four, at least 1024 tokens), and read back when a later
// request's breakpoint, or one of the 20 blocks before it, ends the same prefix. Cached tokens come
// back in `prompt_tokens_details.cached_tokens`, which the relay reports to Codex. The share of input
// tokens billed as cached is printed for the relay without breakpoints and with them.
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "request_mapping.h"
#include "stream_translator.h"
#include "upstream.h"

namespace brellix {
namespace prompt_cache_test {

constexpr size_t max_breakpoints = 4;
constexpr int64_t min_cached_tokens = 1024;
constexpr size_t lookback_blocks = 20;

// Text a block is billed for, without the markers: a breakpoint does not change what is cached.
std::string block_text(const json& message) {
  json copy = message;
  if (auto content = copy.find("content"); content != copy.end() && content->is_array()) {
    std::string text;
    for (const json& part : *content) {
      text += part.value("type", "") == "text" ? part.value("text", "") : part.dump();
    }
    *content = text;
  }
  return copy.dump();
}

size_t count_breakpoints(const json& message) {
  size_t n = 0;
  if (const json* content = member(message, "content"); content != nullptr && content->is_array()) {
    for (const json& part : *content) n += part.contains("cache_control") ? 1 : 0;
  }
  return n;
}

struct ScriptedOpenRouter {
  std::set<std::string> cache;  // prefixes written, by their text
  std::vector<size_t> breakpoints_seen;

  // The usage chunk OpenRouter would end this request's stream with.
  json answer(const json& body) {
    std::vector<std::string> prefixes;  // prefixes[i]: tools and messages up to block i
    std::vector<int64_t> tokens;
    std::string prefix = body.contains("tools") ? body["tools"].dump() : std::string();
    std::vector<size_t> marked;
    size_t count = 0;
    for (const json& message : body["messages"]) {
      prefix += block_text(message);
      prefixes.push_back(prefix);
      tokens.push_back(static_cast<int64_t>(prefix.size() / 4));
      size_t n = count_breakpoints(message);
      if (n != 0) marked.push_back(prefixes.size() - 1);
      count += n;
    }
    breakpoints_seen.push_back(count);
    int64_t cached = 0;
    for (size_t at : marked) {
      for (size_t back = 0; back <= lookback_blocks && back <= at; ++back) {
        if (cache.contains(prefixes[at - back])) {
          cached = std::max(cached, tokens[at - back]);
          break;
        }
      }
    }
    int64_t written = 0;
    for (size_t at : marked) {
      if (tokens[at] >= min_cached_tokens && cache.insert(prefixes[at]).second) written = tokens[at] - cached;
    }
    int64_t prompt = tokens.empty() ? 0 : tokens.back();
    return {{"choices", json::array()},
            {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", 60}, {"total_tokens", prompt + 60},
                       {"prompt_tokens_details", {{"cached_tokens", cached}, {"cache_write_tokens", std::max<int64_t>(written, 0)}}}}}};
  }
};

json text_item(const char* role, const std::string& text) {
  return {{"type", "message"}, {"role", role},
          {"content", {{{"type", std::string(role) == "assistant" ? "output_text" : "input_text"}, {"text", text}}}}};
}

// What Codex sends over 20 requests: its instructions and tools, four user tasks, and between them
// the model's reasoning, shell calls and their outputs, each request the whole history so far.
std::vector<json> codex_session(const std::string& model) {
  std::string instructions;
  for (int i = 0; i < 160; ++i) instructions += fmt::format("Rule {}: keep changes small, run the tests, explain why. ", i);
  json tools = json::array();
  for (const char* name : {"exec_command", "write_stdin", "view_image", "list_agent_models"}) {
    tools.push_back({{"type", "function"}, {"name", name}, {"description", std::string(600, 'd')},
                     {"parameters", {{"type", "object"}, {"properties", {{"cmd", {{"type", "string"}}}}}}}});
  }
  tools.push_back({{"type", "custom"}, {"name", "apply_patch"}, {"description", std::string(1500, 'p')}});
  json history = {text_item("developer", instructions), text_item("user", "<environment_context>cwd=/src</environment_context>")};
  std::vector<json> requests;
  for (int r = 0; r < 20; ++r) {
    if (r % 5 == 0) history.push_back(text_item("user", fmt::format("Task {}: fix the failing test in module {}.", r / 5, r)));
    requests.push_back({{"model", model}, {"stream", true}, {"prompt_cache_key", "019b98cb-0000-7000-8000-000000000001"},
                        {"tools", tools}, {"input", history}});
    // The model's answer, which Codex sends back in the next request.
    if (r % 5 == 4) {
      history.push_back(text_item("assistant", fmt::format("Fixed task {}.", r / 5)));
      continue;
    }
    std::string call_id = fmt::format("call_{}", r);
    history.push_back({{"type", "reasoning"}, {"summary", json::array()},
                       {"content", {{{"type", "reasoning_text"}, {"text", fmt::format("Step {}: look at the code.", r)}}}}});
    history.push_back({{"type", "function_call"}, {"call_id", call_id}, {"name", "exec_command"},
                       {"arguments", fmt::format(R"({{"cmd":"sed -n {},{}p src/a.cc"}})", r * 100, r * 100 + 99)}});
    std::string output;
    for (int line = 0; line < 60; ++line) output += fmt::format("{:4}  int value_{}_{} = compute({});\n", line, r, line, line);
    history.push_back({{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}});
  }
  return requests;
}

struct Totals {
  int64_t input = 0;
  int64_t cached = 0;
  size_t requests_with_hits = 0;
  size_t most_breakpoints = 0;
  double share() const { return input == 0 ? 0.0 : static_cast<double>(cached) / static_cast<double>(input); }
};

// Each request goes through the relay's mapping, the scripted OpenRouter, and the relay's stream
// translation, whose usage is what Codex is told and the log records.
Totals replay(const std::string& model, const HostQuirks& quirks) {
  ScriptedOpenRouter openrouter;
  Totals totals;
  for (const json& request : codex_session(model)) {
    auto mapped = map_request(request, quirks);
    EXPECT_TRUE(mapped.has_value());
    if (!mapped) break;
    json usage_chunk = openrouter.answer(mapped->body);
    StreamTranslator translator(mapped->tools, random_ids());
    std::string out;
    translator.start(out);
    translator.on_data(json{{"choices", {{{"index", 0}, {"delta", {{"content", "ok"}}}, {"finish_reason", "stop"}}}}}.dump(), out);
    translator.on_data(usage_chunk.dump(), out);
    translator.on_data("[DONE]", out);
    EXPECT_TRUE(translator.usage().has_value());
    if (!translator.usage()) break;
    totals.input += translator.usage()->input;
    totals.cached += translator.usage()->cached;
    totals.requests_with_hits += translator.usage()->cached > 0 ? 1 : 0;
    totals.most_breakpoints = std::max(totals.most_breakpoints, openrouter.breakpoints_seen.back());
  }
  return totals;
}

TEST(PromptCache, BreakpointsMakeALongOpenRouterSessionReadItsCache) {
  HostQuirks after = quirks_for_upstream("https://openrouter.ai/api/v1");
  HostQuirks before = after;
  before.cache_breakpoints = false;
  for (const char* model : {"anthropic/claude-sonnet-4.5", "qwen/qwen3-coder-plus"}) {
    SCOPED_TRACE(model);
    Totals without = replay(model, before);
    Totals with = replay(model, after);
    std::printf("%s, 20 requests: %lld input tokens; cached without breakpoints %lld (%.1f%%), with %lld (%.1f%%), "
                "requests reading the cache %zu of 20, most breakpoints in a request %zu\n",
                model, static_cast<long long>(with.input), static_cast<long long>(without.cached), 100 * without.share(),
                static_cast<long long>(with.cached), 100 * with.share(), with.requests_with_hits, with.most_breakpoints);
    EXPECT_EQ(without.input, with.input) << "markers must not change what is billed as input";
    EXPECT_EQ(without.most_breakpoints, 0u);
    EXPECT_LE(with.most_breakpoints, max_breakpoints);
    // Every request after the first begins with the one before it, so every one of them reads.
    EXPECT_EQ(with.requests_with_hits, 19u);
    EXPECT_GT(with.cached, without.cached);
  }
}

}  // namespace prompt_cache_test
}  // namespace brellix
