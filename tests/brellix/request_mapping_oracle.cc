// The relay's first request mapping, kept as the oracle the differential test holds the mapper to:
// it builds the request and the Chat body as JSON trees and serialises the result.
#include "request_mapping_oracle.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace brellix::oracle {

using varnel::fail;

namespace {

constexpr size_t max_function_name = 64;

bool valid_function_name(std::string_view name) {
  if (name.empty() || name.size() > max_function_name) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string flat_name(std::string_view ns, std::string_view name) {
  if (ns.empty() || ns == "functions") return std::string(name);
  return fmt::format("{}__{}", ns, name);
}

std::string sanitized(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  if (out.empty()) out = "tool";
  return out;
}

// Gemini reads tool parameters as its own schema subset and refuses the whole request on the first
// keyword outside it. Exclusive integer bounds become inclusive ones and a string `const` a
// one-value `enum`, so that the model still sees the constraint; the rest is dropped.
void narrow_to_gemini(json& schema) {
  for (const char* key : {"exclusiveMinimum", "exclusiveMaximum"}) {
    auto it = schema.find(key);
    if (it == schema.end()) continue;
    bool minimum = std::string_view(key) == "exclusiveMinimum";
    const char* inclusive = minimum ? "minimum" : "maximum";
    if (it->is_number_integer() && string_or_empty(schema, "type") == "integer" && !schema.contains(inclusive)) {
      schema[inclusive] = it->get<int64_t>() + (minimum ? 1 : -1);
    }
    schema.erase(key);
  }
  if (auto it = schema.find("const"); it != schema.end()) {
    if (it->is_string() && !schema.contains("enum")) schema["enum"] = json::array({*it});
    schema.erase("const");
  }
  for (const char* key : {"propertyNames", "prefixItems", "$schema"}) schema.erase(key);
  // Beside a reference, other keywords are ignored by the schema rules anyway.
  if (schema.contains("$ref") && schema.size() > 1) schema = json{{"$ref", schema["$ref"]}};
}

// Drops the non-standard `encrypted` marker some Codex schemas carry, which strict validators
// reject, without touching a property that happens to be named "encrypted".
void strip_schema(json& schema, bool gemini) {
  if (!schema.is_object()) return;
  if (auto it = schema.find("encrypted"); it != schema.end() && it->is_boolean()) schema.erase(it);
  if (gemini) narrow_to_gemini(schema);
  for (const char* map_key : {"properties", "$defs", "definitions", "patternProperties"}) {
    if (auto it = schema.find(map_key); it != schema.end() && it->is_object()) {
      for (auto& [key, sub] : it->items()) strip_schema(sub, gemini);
    }
  }
  for (const char* key : {"items", "additionalProperties", "not", "contains"}) {
    if (auto it = schema.find(key); it != schema.end()) strip_schema(*it, gemini);
  }
  for (const char* key : {"anyOf", "oneOf", "allOf", "prefixItems"}) {
    if (auto it = schema.find(key); it != schema.end() && it->is_array()) {
      for (auto& sub : *it) strip_schema(sub, gemini);
    }
  }
}

struct ToolSet {
  bool gemini_schemas = false;
  json chat_tools = json::array();
  ToolNames names;
  std::map<std::pair<std::string, std::string>, std::string> chat_name_of;
  std::vector<std::string> dropped;

  // The name Chat sees: the flat name when it is valid and free, else a short unique alias.
  std::string assign_name(const std::string& ns, const std::string& name) {
    std::string flat = flat_name(ns, name);
    if (valid_function_name(flat) && !names.contains(flat)) return flat;
    std::string stem = sanitized(name).substr(0, max_function_name - 8);
    for (int n = 1;; ++n) {
      std::string alias = fmt::format("{}_{}", stem, n);
      if (!names.contains(alias)) return alias;
    }
  }

  void add(const json& tool, const std::string& ns) {
    std::string_view type = string_or_empty(tool, "type");
    std::string name(string_or_empty(tool, "name"));
    if (type == "namespace") {
      if (const json* children = array_member(tool, "tools")) {
        for (const json& child : *children) add(child, name);
      }
      return;
    }
    if ((type != "function" && type != "custom") || name.empty()) {
      dropped.push_back(type.empty() ? "unknown" : std::string(type));
      return;
    }
    if (chat_name_of.contains({ns, name})) return;
    bool custom = type == "custom";
    std::string chat_name = assign_name(ns, name);
    names[chat_name] = ToolRef{ns, name, custom};
    chat_name_of[{ns, name}] = chat_name;

    std::string description(string_or_empty(tool, "description"));
    json parameters;
    if (custom) {
      parameters = {{"type", "object"},
                    {"properties", {{"input", {{"type", "string"}}}}},
                    {"required", {"input"}},
                    {"additionalProperties", false}};
      const json* format = object_member(tool, "format");
      std::string_view definition = format ? string_or_empty(*format, "definition") : std::string_view();
      std::string_view syntax = format ? string_or_empty(*format, "syntax") : std::string_view();
      if (!description.empty()) description += "\n\n";
      if (!definition.empty()) {
        description += fmt::format("The `input` argument is raw text matching this {} grammar:\n{}",
                                   syntax.empty() ? "lark" : syntax, definition);
      } else {
        description += "The `input` argument is raw text.";
      }
    } else if (const json* params = object_member(tool, "parameters")) {
      parameters = *params;
      strip_schema(parameters, gemini_schemas);
    } else {
      parameters = {{"type", "object"}, {"properties", json::object()}};
    }
    json function = {{"name", chat_name}, {"parameters", std::move(parameters)}};
    if (!description.empty()) function["description"] = std::move(description);
    chat_tools.push_back({{"type", "function"}, {"function", std::move(function)}});
  }

  // History calls may name tools that are not offered any more; they still need a valid name.
  std::string history_name(std::string_view ns, std::string_view name) const {
    if (auto it = chat_name_of.find({std::string(ns), std::string(name)}); it != chat_name_of.end()) {
      return it->second;
    }
    if (ns == "functions") {
      if (auto it = chat_name_of.find({"", std::string(name)}); it != chat_name_of.end()) return it->second;
    }
    if (ns.empty()) {
      if (auto it = chat_name_of.find({"functions", std::string(name)}); it != chat_name_of.end()) return it->second;
    }
    std::string flat = flat_name(ns, name);
    return valid_function_name(flat) ? flat : sanitized(flat).substr(0, max_function_name);
  }
};

// Text of a content list; parts of other types are skipped.
std::string joined_text(const json& content, std::string_view separator) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const json& part : content) {
    std::string_view type = string_or_empty(part, "type");
    if (type != "input_text" && type != "output_text" && type != "text" && type != "summary_text" &&
        type != "reasoning_text") {
      continue;
    }
    if (!first) out += separator;
    out += string_or_empty(part, "text");
    first = false;
  }
  return out;
}

json user_content(const json& content) {
  bool has_image = false;
  if (content.is_array()) {
    for (const json& part : content) has_image |= string_or_empty(part, "type") == "input_image";
  }
  if (!has_image) return joined_text(content, "\n\n");
  json parts = json::array();
  for (const json& part : content) {
    std::string_view type = string_or_empty(part, "type");
    if (type == "input_text") {
      parts.push_back({{"type", "text"}, {"text", string_or_empty(part, "text")}});
    } else if (type == "input_image") {
      std::string_view url = string_or_empty(part, "image_url");
      if (url.empty()) continue;
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    }
  }
  return parts;
}

// Tool outputs are text on the Chat side; images in them cannot travel in a tool message.
std::string tool_output_text(const json& output) {
  if (output.is_string()) return output.get<std::string>();
  if (!output.is_array()) return output.is_null() ? std::string() : dump(output);
  std::string out;
  for (const json& part : output) {
    std::string_view type = string_or_empty(part, "type");
    if (type == "input_text" || type == "output_text" || type == "text") {
      out += string_or_empty(part, "text");
    } else if (type == "input_image") {
      out += "[image omitted]";
    }
  }
  return out;
}

std::string reasoning_text(const json& item) {
  std::string text;
  if (const json* content = array_member(item, "content")) text = joined_text(*content, "");
  if (text.empty()) {
    if (const json* summary = array_member(item, "summary")) text = joined_text(*summary, "\n\n");
  }
  return text;
}

// A hash that is the same in every build, so that a relay restarted mid-session maps ids as before.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3;
  return h;
}

class MessageBuilder {
 public:
  MessageBuilder(const ToolSet& tools, const HostQuirks& quirks) : tools_(tools), quirks_(quirks) {}

  void add_instructions(std::string_view text) { append_system(text); }

  void add(const json& item) {
    std::string_view type = string_or_empty(item, "type");
    if (type.empty() && member(item, "role") != nullptr) type = "message";
    if (type == "message") {
      add_message(item);
    } else if (type == "reasoning") {
      if (quirks_.reasoning_details) take_details(item);
      std::string text = reasoning_text(item);
      if (text.empty()) return;
      if (!pending_reasoning_.empty()) pending_reasoning_ += "\n\n";
      pending_reasoning_ += text;
    } else if (type == "function_call" || type == "custom_tool_call") {
      add_call(item, type == "custom_tool_call");
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      const json* output = member(item, "output");
      messages_.push_back({{"role", "tool"},
                           {"tool_call_id", string_or_empty(item, "call_id")},
                           {"content", output ? tool_output_text(*output) : std::string()}});
      open_assistant_.reset();
    }
  }

  json finish() {
    json out = json::array();
    if (!system_.empty()) out.push_back({{"role", "system"}, {"content", system_}});
    for (json& message : pair_tool_messages()) out.push_back(std::move(message));
    if (quirks_.reasoning_on_tool_turns && quirks_.pass_back == ReasoningPassBack::ReasoningContent) {
      require_reasoning(out);
    }
    if (quirks_.call_ids == CallIdForm::NineAlphanumeric) nine_character_ids(out);
    return out;
  }

 private:
  void append_system(std::string_view text) {
    if (text.empty()) return;
    if (!system_.empty()) system_ += "\n\n";
    system_ += text;
  }

  void add_message(const json& item) {
    std::string_view role = string_or_empty(item, "role");
    const json* content = member(item, "content");
    static const json empty = json::array();
    const json& parts = content ? *content : empty;
    if (role == "developer" || role == "system") {
      std::string text = joined_text(parts, "\n\n");
      // Qwen-style templates accept a system message only in first place, so instructions that
      // arrive mid-conversation travel as user text.
      if (!seen_conversation_) {
        append_system(text);
      } else {
        messages_.push_back({{"role", "user"}, {"content", std::move(text)}});
        open_assistant_.reset();
      }
      return;
    }
    seen_conversation_ = true;
    if (role == "assistant") {
      messages_.push_back({{"role", "assistant"}, {"content", joined_text(parts, "")}});
      open_assistant_ = messages_.size() - 1;
      attach_reasoning(messages_.back());
      return;
    }
    messages_.push_back({{"role", "user"}, {"content", user_content(parts)}});
    open_assistant_.reset();
  }

  void add_call(const json& item, bool custom) {
    seen_conversation_ = true;
    std::string arguments;
    if (custom) {
      arguments = dump(json{{"input", string_or_empty(item, "input")}});
    } else {
      arguments = std::string(string_or_empty(item, "arguments"));
      if (arguments.empty()) arguments = "{}";
    }
    json call = {{"id", string_or_empty(item, "call_id")},
                 {"type", "function"},
                 {"function",
                  {{"name", tools_.history_name(string_or_empty(item, "namespace"), string_or_empty(item, "name"))},
                   {"arguments", std::move(arguments)}}}};
    if (!open_assistant_) {
      messages_.push_back({{"role", "assistant"}, {"content", nullptr}});
      open_assistant_ = messages_.size() - 1;
    }
    json& assistant = messages_[*open_assistant_];
    assistant["tool_calls"].push_back(std::move(call));
    attach_reasoning(assistant);
  }

  // The relay stores an upstream's structured reasoning as the JSON text of a list in the
  // reasoning item's encrypted_content; anything else there (another server's blob) is not ours.
  void take_details(const json& item) {
    std::string_view blob = string_or_empty(item, "encrypted_content");
    if (blob.empty() || blob.front() != '[') return;
    json details = parse_json(blob);
    if (!details.is_array()) return;
    for (json& entry : details) pending_details_.push_back(std::move(entry));
  }

  void attach_reasoning(json& assistant) {
    if (!pending_details_.empty()) {
      json& details = assistant["reasoning_details"];
      if (!details.is_array()) details = json::array();
      for (json& entry : pending_details_) details.push_back(std::move(entry));
      pending_details_.clear();
    }
    if (pending_reasoning_.empty()) return;
    const char* key = nullptr;
    switch (quirks_.pass_back) {
      case ReasoningPassBack::None: break;
      case ReasoningPassBack::ReasoningContent: key = "reasoning_content"; break;
      case ReasoningPassBack::Reasoning: key = "reasoning"; break;
    }
    if (key != nullptr) {
      std::string text = std::move(pending_reasoning_);
      if (auto it = assistant.find(key); it != assistant.end() && it->is_string()) {
        text = it->get<std::string>() + "\n\n" + text;
      }
      assistant[key] = std::move(text);
    }
    pending_reasoning_.clear();
  }

  // Chat APIs reject a tool message without an earlier call and a call without an answer, so
  // both mismatches are repaired rather than sent.
  std::vector<json> pair_tool_messages() {
    std::vector<json> out;
    std::set<std::string> known_calls;
    std::vector<std::string> unanswered;
    auto flush_unanswered = [&] {
      for (const std::string& id : unanswered) {
        out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "(no output)"}});
      }
      unanswered.clear();
    };
    for (json& message : messages_) {
      std::string_view role = string_or_empty(message, "role");
      if (role == "tool") {
        std::string id(string_or_empty(message, "tool_call_id"));
        if (!known_calls.contains(id)) continue;
        std::erase(unanswered, id);
        out.push_back(std::move(message));
        continue;
      }
      flush_unanswered();
      if (const json* calls = array_member(message, "tool_calls")) {
        for (const json& call : *calls) {
          std::string id(string_or_empty(call, "id"));
          known_calls.insert(id);
          unanswered.push_back(id);
        }
      }
      out.push_back(std::move(message));
    }
    flush_unanswered();
    return out;
  }

  // A thinking host refuses a tool-call turn without reasoning_content, and Codex has none to send
  // back when the session began on another model or was compacted; an empty text is accepted.
  static void require_reasoning(json& messages) {
    for (json& message : messages) {
      if (string_or_empty(message, "role") != "assistant" || array_member(message, "tool_calls") == nullptr) continue;
      if (!message.contains("reasoning_content")) message["reasoning_content"] = "";
    }
  }

  // Ids of another form (Codex's own, or another host's from earlier in the session) are renamed
  // to nine alphanumerics derived from the original, so that the same history maps the same way in
  // every request; ids already of that form, the host's own, are kept.
  static void nine_character_ids(json& messages) {
    auto valid = [](std::string_view id) {
      return id.size() == 9 && std::ranges::all_of(id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    std::set<std::string> taken;
    auto visit = [&](const std::function<void(json& holder, const char* key)>& each) {
      for (json& message : messages) {
        if (string_or_empty(message, "role") == "tool") each(message, "tool_call_id");
        if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
          for (json& call : *calls) each(call, "id");
        }
      }
    };
    visit([&](json& holder, const char* key) {
      std::string_view id = string_or_empty(holder, key);
      if (valid(id)) taken.emplace(id);
    });
    std::map<std::string, std::string> renamed;
    visit([&](json& holder, const char* key) {
      if (!holder.contains(key) || !holder[key].is_string()) return;
      std::string id = holder[key].get<std::string>();
      if (valid(id)) return;
      auto [it, fresh] = renamed.try_emplace(id);
      if (fresh) {
        static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (uint64_t salt = 0;; ++salt) {
          uint64_t h = fnv1a(fmt::format("{}#{}", id, salt));
          std::string candidate;
          for (int i = 0; i < 9; ++i, h /= alphabet.size()) candidate += alphabet[h % alphabet.size()];
          if (taken.insert(candidate).second) {
            it->second = candidate;
            break;
          }
        }
      }
      holder[key] = it->second;
    });
  }

  const ToolSet& tools_;
  const HostQuirks& quirks_;
  std::string system_;
  std::vector<json> messages_;
  std::string pending_reasoning_;
  std::vector<json> pending_details_;
  std::optional<size_t> open_assistant_;
  bool seen_conversation_ = false;
};

void map_reasoning_effort(const json& request, const HostQuirks& quirks, json& body) {
  const json* reasoning = object_member(request, "reasoning");
  if (reasoning == nullptr || string_or_empty(*reasoning, "effort") != "none") return;
  switch (quirks.thinking) {
    case ThinkingSwitch::None: break;
    case ThinkingSwitch::ThinkingType: body["thinking"] = {{"type", "disabled"}}; break;
    case ThinkingSwitch::EnableThinking: body["enable_thinking"] = false; break;
  }
}

// A breakpoint goes on the last part of a message's content, which then has to be a list of parts.
bool mark_breakpoint(json& message) {
  auto content = message.find("content");
  if (content == message.end()) return false;
  if (content->is_string()) {
    if (content->get_ref<const std::string&>().empty()) return false;
    *content = json::array({{{"type", "text"}, {"text", std::move(content->get_ref<std::string&>())}}});
  }
  if (!content->is_array() || content->empty() || !content->back().is_object()) return false;
  content->back()["cache_control"] = {{"type", "ephemeral"}};
  return true;
}

// Breakpoints where a provider that caches only what a breakpoint closes gets the most from them:
// the instructions (stable for the whole session), the end of the previous request (what the last
// answer was computed from, so that this request reads it back), and the end of this one (which the
// next request begins with). Assistant turns cannot carry one, so each mark goes on the nearest
// earlier message that can. Three stays within Anthropic's four.
void mark_cache_breakpoints(json& messages) {
  auto markable = [&](size_t i) {
    std::string_view role = string_or_empty(messages[i], "role");
    return role == "system" || role == "user" || role == "tool";
  };
  auto last_markable_before = [&](size_t end) -> std::optional<size_t> {
    for (size_t i = end; i-- > 0;) {
      if (markable(i)) return i;
    }
    return std::nullopt;
  };
  std::set<size_t> marks;
  if (!messages.empty() && string_or_empty(messages[0], "role") == "system") marks.insert(0);
  if (auto last = last_markable_before(messages.size())) marks.insert(*last);
  for (size_t i = messages.size(); i-- > 0;) {
    if (string_or_empty(messages[i], "role") != "assistant") continue;
    if (auto previous_end = last_markable_before(i)) marks.insert(*previous_end);
    break;
  }
  for (size_t i : marks) mark_breakpoint(messages[i]);
}

}  // namespace

Result<ChatRequest> map_request(const json& request, const HostQuirks& host_quirks) {
  if (!request.is_object()) return fail("request body is not a JSON object");
  if (member(request, "previous_response_id") != nullptr && !request["previous_response_id"].is_null()) {
    return fail("previous_response_id is not supported: the relay keeps no conversation state; send the whole input");
  }
  std::string_view model = string_or_empty(request, "model");
  if (model.empty()) return fail("request has no model");
  const json* input = member(request, "input");
  if (input == nullptr || (!input->is_array() && !input->is_string())) {
    return fail("request input must be a list of items or a text");
  }

  const HostQuirks quirks = quirks_for_model(host_quirks, model);
  ToolSet tools;
  tools.gemini_schemas = quirks.gemini_schemas;
  if (const json* top = array_member(request, "tools")) {
    for (const json& tool : *top) tools.add(tool, "");
  }
  if (input->is_array()) {
    for (const json& item : *input) {
      if (string_or_empty(item, "type") != "additional_tools") continue;
      if (const json* extra = array_member(item, "tools")) {
        for (const json& tool : *extra) tools.add(tool, "");
      }
    }
  }

  MessageBuilder messages(tools, quirks);
  messages.add_instructions(string_or_empty(request, "instructions"));
  if (input->is_string()) {
    messages.add({{"type", "message"}, {"role", "user"}, {"content", *input}});
  } else {
    for (const json& item : *input) messages.add(item);
  }

  if (quirks.max_tools != 0 && tools.chat_tools.size() > quirks.max_tools) {
    return fail(fmt::format("the upstream ({}) accepts at most {} tools per request, and this one offers {} "
                            "(namespaces counted tool by tool); turn off some MCP servers or tools for this model",
                            quirks.name, quirks.max_tools, tools.chat_tools.size()));
  }

  json body = {{"model", model}, {"stream", true}, {"messages", messages.finish()}};
  if (quirks.stream_usage_option) body["stream_options"] = {{"include_usage", true}};
  if (quirks.cache_breakpoints) mark_cache_breakpoints(body["messages"]);
  if (std::string_view session = string_or_empty(request, "prompt_cache_key");
      quirks.session_id && !session.empty() && session.size() <= 128) {
    body["session_id"] = session;
  }
  if (!tools.chat_tools.empty()) {
    body["tools"] = std::move(tools.chat_tools);
    std::string_view choice = string_or_empty(request, "tool_choice");
    bool keep = choice == "none" || (choice == "required" && quirks.forced_tool_choice);
    body["tool_choice"] = keep ? choice : "auto";
    if (const json* parallel = member(request, "parallel_tool_calls");
        parallel != nullptr && parallel->is_boolean() && quirks.parallel_tool_calls) {
      body["parallel_tool_calls"] = *parallel;
    }
  }
  if (const json* text = object_member(request, "text")) {
    const json* format = object_member(*text, "format");
    if (format != nullptr && string_or_empty(*format, "type") == "json_schema" && quirks.json_schema_format) {
      json schema = {{"name", string_or_empty(*format, "name")}};
      if (const json* s = member(*format, "schema")) {
        schema["schema"] = *s;
        if (quirks.gemini_schemas) strip_schema(schema["schema"], true);
      }
      if (const json* strict = member(*format, "strict"); strict != nullptr && strict->is_boolean()) {
        schema["strict"] = *strict;
      }
      body["response_format"] = {{"type", "json_schema"}, {"json_schema", std::move(schema)}};
    }
  }
  if (const json* limit = member(request, "max_output_tokens"); limit != nullptr && limit->is_number_integer()) {
    body[quirks.max_completion_tokens ? "max_completion_tokens" : "max_tokens"] = *limit;
  }
  for (const char* key : {"temperature", "top_p"}) {
    if (const json* value = member(request, key); value != nullptr && value->is_number()) body[key] = *value;
  }
  map_reasoning_effort(request, quirks, body);
  return ChatRequest{std::move(body), std::move(tools.names), std::move(tools.dropped)};
}

}  // namespace brellix::oracle
