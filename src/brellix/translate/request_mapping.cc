#include "request_mapping.h"

// The request is read with simdjson's DOM parser rather than its On-Demand one: On-Demand would
// skip the members the relay does not read without validating them, and the relay refuses a body
// that is not JSON whatever member the fault is in. The DOM is one flat tape filled at parse speed,
// not a tree of allocations, and the Chat body is written from it directly.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "dom_node.h"
#include "json_text.h"

namespace brellix {

using varnel::append_json_escaped;
using varnel::append_json_string;
using varnel::fail;

namespace {

using dom::array_of;
using dom::element;
using dom::element_type;
using dom::Node;
using dom::object_of;
using dom::to_tree;

constexpr size_t max_function_name = 64;

// Numbers are written as the JSON library writes them: a double always with a fraction or an
// exponent, so that it reads back as a double.
void write_number(std::string& out, element e) {
  switch (e.type()) {
    case element_type::INT64: fmt::format_to(std::back_inserter(out), "{}", e.get_int64().value_unsafe()); break;
    case element_type::UINT64: fmt::format_to(std::back_inserter(out), "{}", e.get_uint64().value_unsafe()); break;
    default: {
      size_t start = out.size();
      fmt::format_to(std::back_inserter(out), "{}", e.get_double().value_unsafe());
      if (out.find_first_of(".en", start) == std::string::npos) out += ".0";
    }
  }
}

// The members of an object without those a later member of the same name replaces.
class KeptMembers {
 public:
  explicit KeptMembers(element object) {
    for (auto field : object_of(object)) fields_.push_back({field.key, field.value});
    kept_.assign(fields_.size(), true);
    // Small objects (nearly all) are checked pair by pair; a large one by a set of its names.
    if (fields_.size() <= 16) {
      for (size_t i = 0; i < fields_.size(); ++i) {
        for (size_t j = i + 1; j < fields_.size(); ++j) {
          if (fields_[i].first == fields_[j].first) {
            kept_[i] = false;
            break;
          }
        }
      }
    } else {
      std::unordered_set<std::string_view> later;
      for (size_t i = fields_.size(); i-- > 0;) kept_[i] = later.insert(fields_[i].first).second;
    }
  }
  template <typename Each>
  void each(Each each_member) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (kept_[i]) each_member(fields_[i].first, fields_[i].second);
    }
  }

 private:
  std::vector<std::pair<std::string_view, element>> fields_;
  std::vector<bool> kept_;
};

// A value passed on as it is.
void write_value(std::string& out, element e) {
  switch (e.type()) {
    case element_type::OBJECT: {
      out += '{';
      bool first = true;
      KeptMembers(e).each([&](std::string_view key, element value) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        write_value(out, value);
      });
      out += '}';
      break;
    }
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (element child : array_of(e)) {
        if (!first) out += ',';
        first = false;
        write_value(out, child);
      }
      out += ']';
      break;
    }
    case element_type::STRING: append_json_string(out, e.get_string().value_unsafe()); break;
    case element_type::BOOL: out += e.get_bool().value_unsafe() ? "true" : "false"; break;
    case element_type::NULL_VALUE: out += "null"; break;
    default: write_number(out, e);
  }
}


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
// one-value `enum`, so that the model still sees the constraint; the rest is dropped. Few requests
// need it, so it works on a tree.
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

void strip_gemini_schema(json& schema) {
  if (!schema.is_object()) return;
  if (auto it = schema.find("encrypted"); it != schema.end() && it->is_boolean()) schema.erase(it);
  narrow_to_gemini(schema);
  for (const char* map_key : {"properties", "$defs", "definitions", "patternProperties"}) {
    if (auto it = schema.find(map_key); it != schema.end() && it->is_object()) {
      for (auto& [key, sub] : it->items()) strip_gemini_schema(sub);
    }
  }
  for (const char* key : {"items", "additionalProperties", "not", "contains"}) {
    if (auto it = schema.find(key); it != schema.end()) strip_gemini_schema(*it);
  }
  for (const char* key : {"anyOf", "oneOf", "allOf", "prefixItems"}) {
    if (auto it = schema.find(key); it != schema.end() && it->is_array()) {
      for (auto& sub : *it) strip_gemini_schema(sub);
    }
  }
}

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::ranges::find(keys, key) != keys.end();
}

// A schema written as it came but without the non-standard `encrypted` marker some Codex schemas
// carry, which strict validators reject; a property that happens to be named "encrypted" stays.
void write_schema(std::string& out, element schema) {
  if (schema.type() != element_type::OBJECT) {
    write_value(out, schema);
    return;
  }
  out += '{';
  bool first = true;
  KeptMembers(schema).each([&](std::string_view key, element value) {
    if (key == "encrypted" && value.type() == element_type::BOOL) return;
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    if (one_of(key, {"properties", "$defs", "definitions", "patternProperties"}) &&
        value.type() == element_type::OBJECT) {
      out += '{';
      bool first_sub = true;
      KeptMembers(value).each([&](std::string_view name, element sub) {
        if (!first_sub) out += ',';
        first_sub = false;
        append_json_string(out, name);
        out += ':';
        write_schema(out, sub);
      });
      out += '}';
    } else if (one_of(key, {"items", "additionalProperties", "not", "contains"})) {
      write_schema(out, value);
    } else if (one_of(key, {"anyOf", "oneOf", "allOf", "prefixItems"}) && value.type() == element_type::ARRAY) {
      out += '[';
      bool first_sub = true;
      for (element sub : array_of(value)) {
        if (!first_sub) out += ',';
        first_sub = false;
        write_schema(out, sub);
      }
      out += ']';
    } else {
      write_value(out, value);
    }
  });
  out += '}';
}

void write_tool_schema(std::string& out, element schema, bool gemini) {
  if (!gemini) {
    write_schema(out, schema);
    return;
  }
  json tree = to_tree(schema);
  strip_gemini_schema(tree);
  out += dump(tree);
}

// The Chat tools, written as they are offered, and the names they go by.
struct ToolSet {
  bool gemini_schemas = false;
  std::string chat_tools;
  size_t count = 0;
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

  void add(Node tool, const std::string& ns) {
    std::string_view type = tool.string_or_empty("type");
    std::string name(tool.string_or_empty("name"));
    if (type == "namespace") {
      tool.array_member("tools").each([&](Node child) { add(child, name); });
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

    if (count++ > 0) chat_tools += ',';
    chat_tools += R"({"type":"function","function":{"name":)";
    append_json_string(chat_tools, chat_name);
    chat_tools += R"(,"parameters":)";
    std::string_view description = tool.string_or_empty("description");
    std::string custom_description;
    if (custom) {
      chat_tools += R"({"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"})";
      Node format = tool.object_member("format");
      std::string_view definition = format.string_or_empty("definition");
      std::string_view syntax = format.string_or_empty("syntax");
      custom_description = description;
      if (!custom_description.empty()) custom_description += "\n\n";
      if (!definition.empty()) {
        custom_description += fmt::format("The `input` argument is raw text matching this {} grammar:\n{}",
                                          syntax.empty() ? "lark" : syntax, definition);
      } else {
        custom_description += "The `input` argument is raw text.";
      }
      description = custom_description;
    } else if (Node params = tool.object_member("parameters"); params.present()) {
      write_tool_schema(chat_tools, params.get(), gemini_schemas);
    } else {
      chat_tools += R"({"properties":{},"type":"object"})";
    }
    if (!description.empty()) {
      chat_tools += R"(,"description":)";
      append_json_string(chat_tools, description);
    }
    chat_tools += "}}";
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

// Text made of pieces that live in the parsed document, in string literals or in the mapping's
// arena: joining a message's parts, or a session's instructions, copies none of their bytes before
// they are written. Every piece is whole UTF-8 (the parser checked it), so each is escaped alone.
class Text {
 public:
  Text() = default;
  Text(std::string_view piece) { append(piece); }  // NOLINT(google-explicit-constructor)

  void append(std::string_view piece) {
    if (piece.empty()) return;
    pieces_.push_back(piece);
    size_ += piece.size();
  }
  void append(const Text& other) {
    for (std::string_view piece : other.pieces_) append(piece);
  }
  bool empty() const { return size_ == 0; }

  void write(std::string& out) const {
    out += '"';
    for (std::string_view piece : pieces_) append_json_escaped(out, piece);
    out += '"';
  }

 private:
  std::vector<std::string_view> pieces_;
  size_t size_ = 0;
};

// Strings the mapping makes (dumped tool outputs, wrapped freeform input): a deque, so that each
// stays where it is while more are added.
struct Arena {
  std::deque<std::string> strings;

  std::string_view keep(std::string text) { return strings.emplace_back(std::move(text)); }
};

bool is_text_part(std::string_view type) {
  return type == "input_text" || type == "output_text" || type == "text" || type == "summary_text" ||
         type == "reasoning_text";
}

// Text of a content list; parts of other types are skipped.
Text joined_text(Node content, std::string_view separator) {
  if (content.is_string()) return content.str();
  Text out;
  bool first = true;
  content.each([&](Node part) {
    if (!is_text_part(part.string_or_empty("type"))) return;
    if (!first) out.append(separator);
    out.append(part.string_or_empty("text"));
    first = false;
  });
  return out;
}

// Tool outputs are text on the Chat side; images in them cannot travel in a tool message.
Text tool_output_text(Node output, Arena& arena) {
  if (output.is_string()) return output.str();
  if (!output.is_array()) return output.is_null() ? Text() : Text(arena.keep(dump(to_tree(output.get()))));
  Text out;
  output.each([&](Node part) {
    std::string_view type = part.string_or_empty("type");
    if (type == "input_text" || type == "output_text" || type == "text") {
      out.append(part.string_or_empty("text"));
    } else if (type == "input_image") {
      out.append("[image omitted]");
    }
  });
  return out;
}

Text reasoning_text(Node item) {
  Text text;
  if (Node content = item.array_member("content"); content.present()) text = joined_text(content, "");
  if (text.empty()) {
    if (Node summary = item.array_member("summary"); summary.present()) text = joined_text(summary, "\n\n");
  }
  return text;
}

// A hash that is the same in every build, so that a relay restarted mid-session maps ids as before.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3;
  return h;
}

enum class Role { System, User, Assistant, Tool };

struct ContentPart {
  bool image = false;
  /// The text, or the image's URL.
  Text value;
  bool cache_control = false;
};

struct Call {
  std::string id;
  std::string name;
  Text arguments;
};

// One Chat message before it is written: only what the relay puts in one.
struct Message {
  Role role = Role::User;
  /// A text content, or a list of parts (`parts_content`), or null (an assistant turn of calls only).
  bool null_content = false;
  bool parts_content = false;
  Text text;
  std::vector<ContentPart> parts;
  std::string tool_call_id;
  /// Whether the message has a `tool_calls` list (an assistant turn that made calls).
  bool has_calls = false;
  std::vector<Call> calls;
  std::optional<Text> reasoning;
  std::vector<json> reasoning_details;
};

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  return "user";
}

Message text_message(Role role, Text text) {
  Message m;
  m.role = role;
  m.text = std::move(text);
  return m;
}

Message user_message(Node content) {
  bool has_image = false;
  content.each([&](Node part) { has_image |= part.string_or_empty("type") == "input_image"; });
  if (!has_image) return text_message(Role::User, joined_text(content, "\n\n"));
  Message m;
  m.parts_content = true;
  content.each([&](Node part) {
    std::string_view type = part.string_or_empty("type");
    if (type == "input_text") {
      m.parts.push_back({false, part.string_or_empty("text")});
    } else if (type == "input_image") {
      std::string_view url = part.string_or_empty("image_url");
      if (!url.empty()) m.parts.push_back({true, url});
    }
  });
  return m;
}

class MessageBuilder {
 public:
  MessageBuilder(const ToolSet& tools, const HostQuirks& quirks, Arena& arena)
      : tools_(tools), quirks_(quirks), arena_(arena) {}

  void add_instructions(std::string_view text) { append_system(text); }

  void add(Node item) {
    std::string_view type = item.string_or_empty("type");
    if (type.empty() && item.member("role").present()) type = "message";
    if (type == "message") {
      add_message(item);
    } else if (type == "reasoning") {
      if (quirks_.reasoning_details) take_details(item);
      Text text = reasoning_text(item);
      if (text.empty()) return;
      if (!pending_reasoning_.empty()) pending_reasoning_.append("\n\n");
      pending_reasoning_.append(text);
    } else if (type == "function_call" || type == "custom_tool_call") {
      add_call(item, type == "custom_tool_call");
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      Node output = item.member("output");
      Message tool = text_message(Role::Tool, output.present() ? tool_output_text(output, arena_) : Text());
      tool.tool_call_id = item.string_or_empty("call_id");
      messages_.push_back(std::move(tool));
      open_assistant_.reset();
    }
  }

  // A text given as a whole request input is one user message.
  void add_user_text(std::string_view text) {
    seen_conversation_ = true;
    messages_.push_back(text_message(Role::User, text));
    open_assistant_.reset();
  }

  std::vector<Message> finish() {
    std::vector<Message> out;
    if (!system_.empty()) out.push_back(text_message(Role::System, std::move(system_)));
    pair_tool_messages(out);
    if (quirks_.reasoning_on_tool_turns && quirks_.pass_back == ReasoningPassBack::ReasoningContent) {
      // A thinking host refuses a tool-call turn without reasoning_content, and Codex has none to
      // send back when the session began on another model or was compacted; an empty text is accepted.
      for (Message& message : out) {
        if (message.role == Role::Assistant && message.has_calls && !message.reasoning) message.reasoning = Text();
      }
    }
    if (quirks_.call_ids == CallIdForm::NineAlphanumeric) nine_character_ids(out);
    return out;
  }

 private:
  void append_system(const Text& text) {
    if (text.empty()) return;
    if (!system_.empty()) system_.append("\n\n");
    system_.append(text);
  }

  void add_message(Node item) {
    std::string_view role = item.string_or_empty("role");
    Node content = item.member("content");
    if (role == "developer" || role == "system") {
      Text text = joined_text(content, "\n\n");
      // Qwen-style templates accept a system message only in first place, so instructions that
      // arrive mid-conversation travel as user text.
      if (!seen_conversation_) {
        append_system(text);
      } else {
        messages_.push_back(text_message(Role::User, std::move(text)));
        open_assistant_.reset();
      }
      return;
    }
    seen_conversation_ = true;
    if (role == "assistant") {
      messages_.push_back(text_message(Role::Assistant, joined_text(content, "")));
      open_assistant_ = messages_.size() - 1;
      attach_reasoning(messages_.back());
      return;
    }
    messages_.push_back(user_message(content));
    open_assistant_.reset();
  }

  void add_call(Node item, bool custom) {
    seen_conversation_ = true;
    Call call;
    if (custom) {
      std::string arguments = "{\"input\":";
      append_json_string(arguments, item.string_or_empty("input"));
      arguments += '}';
      call.arguments = arena_.keep(std::move(arguments));
    } else {
      call.arguments = item.string_or_empty("arguments");
      if (call.arguments.empty()) call.arguments = std::string_view("{}");
    }
    call.id = item.string_or_empty("call_id");
    call.name = tools_.history_name(item.string_or_empty("namespace"), item.string_or_empty("name"));
    if (!open_assistant_) {
      Message assistant;
      assistant.role = Role::Assistant;
      assistant.null_content = true;
      messages_.push_back(std::move(assistant));
      open_assistant_ = messages_.size() - 1;
    }
    Message& assistant = messages_[*open_assistant_];
    assistant.has_calls = true;
    assistant.calls.push_back(std::move(call));
    attach_reasoning(assistant);
  }

  // The relay stores an upstream's structured reasoning as the JSON text of a list in the
  // reasoning item's encrypted_content; anything else there (another server's blob) is not ours.
  void take_details(Node item) {
    std::string_view blob = item.string_or_empty("encrypted_content");
    if (blob.empty() || blob.front() != '[') return;
    json details = parse_json(blob);
    if (!details.is_array()) return;
    for (json& entry : details) pending_details_.push_back(std::move(entry));
  }

  void attach_reasoning(Message& assistant) {
    for (json& entry : pending_details_) assistant.reasoning_details.push_back(std::move(entry));
    pending_details_.clear();
    if (pending_reasoning_.empty()) return;
    if (quirks_.pass_back != ReasoningPassBack::None) {
      if (assistant.reasoning) {
        assistant.reasoning->append("\n\n");
        assistant.reasoning->append(pending_reasoning_);
      } else {
        assistant.reasoning = std::move(pending_reasoning_);
      }
    }
    pending_reasoning_ = Text();
  }

  // Chat APIs reject a tool message without an earlier call and a call without an answer, so
  // both mismatches are repaired rather than sent.
  void pair_tool_messages(std::vector<Message>& out) {
    std::set<std::string> known_calls;
    std::vector<std::string> unanswered;
    auto flush_unanswered = [&] {
      for (std::string& id : unanswered) {
        Message answer = text_message(Role::Tool, std::string_view("(no output)"));
        answer.tool_call_id = std::move(id);
        out.push_back(std::move(answer));
      }
      unanswered.clear();
    };
    for (Message& message : messages_) {
      if (message.role == Role::Tool) {
        if (!known_calls.contains(message.tool_call_id)) continue;
        std::erase(unanswered, message.tool_call_id);
        out.push_back(std::move(message));
        continue;
      }
      flush_unanswered();
      for (const Call& call : message.calls) {
        known_calls.insert(call.id);
        unanswered.push_back(call.id);
      }
      out.push_back(std::move(message));
    }
    flush_unanswered();
  }

  // Ids of another form (Codex's own, or another host's from earlier in the session) are renamed
  // to nine alphanumerics derived from the original, so that the same history maps the same way in
  // every request; ids already of that form, the host's own, are kept.
  static void nine_character_ids(std::vector<Message>& messages) {
    auto valid = [](std::string_view id) {
      return id.size() == 9 && std::ranges::all_of(id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    auto visit = [&](const std::function<void(std::string& id)>& each) {
      for (Message& message : messages) {
        if (message.role == Role::Tool) each(message.tool_call_id);
        for (Call& call : message.calls) each(call.id);
      }
    };
    std::set<std::string> taken;
    visit([&](std::string& id) {
      if (valid(id)) taken.insert(id);
    });
    std::map<std::string, std::string> renamed;
    visit([&](std::string& id) {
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
      id = it->second;
    });
  }

  const ToolSet& tools_;
  const HostQuirks& quirks_;
  Arena& arena_;
  Text system_;
  std::vector<Message> messages_;
  Text pending_reasoning_;
  std::vector<json> pending_details_;
  std::optional<size_t> open_assistant_;
  bool seen_conversation_ = false;
};

// A breakpoint goes on the last part of a message's content, which then has to be a list of parts.
void mark_breakpoint(Message& message) {
  if (message.null_content) return;
  if (!message.parts_content) {
    if (message.text.empty()) return;
    message.parts_content = true;
    message.parts.push_back({false, std::move(message.text)});
    message.text = Text();
  }
  if (message.parts.empty()) return;
  message.parts.back().cache_control = true;
}

// Breakpoints where a provider that caches only what a breakpoint closes gets the most from them:
// the instructions (stable for the whole session), the end of the previous request (what the last
// answer was computed from, so that this request reads it back), and the end of this one (which the
// next request begins with). Assistant turns cannot carry one, so each mark goes on the nearest
// earlier message that can. Three stays within Anthropic's four.
void mark_cache_breakpoints(std::vector<Message>& messages) {
  auto markable = [&](size_t i) { return messages[i].role != Role::Assistant; };
  auto last_markable_before = [&](size_t end) -> std::optional<size_t> {
    for (size_t i = end; i-- > 0;) {
      if (markable(i)) return i;
    }
    return std::nullopt;
  };
  std::set<size_t> marks;
  if (!messages.empty() && messages[0].role == Role::System) marks.insert(0);
  if (auto last = last_markable_before(messages.size())) marks.insert(*last);
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != Role::Assistant) continue;
    if (auto previous_end = last_markable_before(i)) marks.insert(*previous_end);
    break;
  }
  for (size_t i : marks) mark_breakpoint(messages[i]);
}

void write_message(std::string& out, const Message& m, const HostQuirks& quirks) {
  out += R"({"role":")";
  out += role_name(m.role);
  out += R"(","content":)";
  if (m.null_content) {
    out += "null";
  } else if (m.parts_content) {
    out += '[';
    for (size_t i = 0; i < m.parts.size(); ++i) {
      const ContentPart& part = m.parts[i];
      if (i > 0) out += ',';
      if (part.image) {
        out += R"({"type":"image_url","image_url":{"url":)";
        part.value.write(out);
        out += '}';
      } else {
        out += R"({"type":"text","text":)";
        part.value.write(out);
      }
      if (part.cache_control) out += R"(,"cache_control":{"type":"ephemeral"})";
      out += '}';
    }
    out += ']';
  } else {
    m.text.write(out);
  }
  if (m.role == Role::Tool) {
    out += R"(,"tool_call_id":)";
    append_json_string(out, m.tool_call_id);
  }
  if (m.has_calls) {
    out += R"(,"tool_calls":[)";
    for (size_t i = 0; i < m.calls.size(); ++i) {
      const Call& call = m.calls[i];
      if (i > 0) out += ',';
      out += R"({"id":)";
      append_json_string(out, call.id);
      out += R"(,"type":"function","function":{"name":)";
      append_json_string(out, call.name);
      out += R"(,"arguments":)";
      call.arguments.write(out);
      out += "}}";
    }
    out += ']';
  }
  if (m.reasoning) {
    out += quirks.pass_back == ReasoningPassBack::Reasoning ? R"(,"reasoning":)" : R"(,"reasoning_content":)";
    m.reasoning->write(out);
  }
  if (!m.reasoning_details.empty()) {
    out += R"(,"reasoning_details":[)";
    for (size_t i = 0; i < m.reasoning_details.size(); ++i) {
      if (i > 0) out += ',';
      out += dump(m.reasoning_details[i]);
    }
    out += ']';
  }
  out += '}';
}

// The mapping proper, over a parsed request that is an object.
RequestReading map_parsed(Node request, const HostQuirks& host_quirks, size_t body_size, std::string_view sent_model) {
  RequestReading reading;
  reading.is_object = true;
  std::string_view model = request.string_or_empty("model");
  reading.model = model;
  if (!model.empty() && !sent_model.empty()) model = sent_model;
  if (Node previous = request.member("previous_response_id"); previous.present() && !previous.is_null()) {
    reading.body = fail("previous_response_id is not supported: the relay keeps no conversation state; send the whole input");
    return reading;
  }
  if (model.empty()) {
    reading.body = fail("request has no model");
    return reading;
  }
  Node input = request.member("input");
  if (!input.is_array() && !input.is_string()) {
    reading.body = fail("request input must be a list of items or a text");
    return reading;
  }

  const HostQuirks quirks = quirks_for_model(host_quirks, model);
  ToolSet tools;
  tools.gemini_schemas = quirks.gemini_schemas;
  request.array_member("tools").each([&](Node tool) { tools.add(tool, ""); });
  input.each([&](Node item) {
    if (item.string_or_empty("type") != "additional_tools") return;
    item.array_member("tools").each([&](Node tool) { tools.add(tool, ""); });
  });

  Arena arena;
  MessageBuilder builder(tools, quirks, arena);
  builder.add_instructions(request.string_or_empty("instructions"));
  if (input.is_string()) {
    builder.add_user_text(input.str());
  } else {
    input.each([&](Node item) { builder.add(item); });
  }

  if (quirks.max_tools != 0 && tools.count > quirks.max_tools) {
    reading.body = fail(fmt::format("the upstream ({}) accepts at most {} tools per request, and this one offers {} "
                                    "(namespaces counted tool by tool); turn off some MCP servers or tools for this model",
                                    quirks.name, quirks.max_tools, tools.count));
    return reading;
  }

  std::vector<Message> messages = builder.finish();
  if (quirks.cache_breakpoints) mark_cache_breakpoints(messages);

  std::string out;
  // Escapes and the added members rarely grow a body by more than a few per cent.
  out.reserve(body_size + body_size / 8 + 256);
  out += R"({"model":)";
  append_json_string(out, model);
  out += R"(,"stream":true,"messages":[)";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    write_message(out, messages[i], quirks);
  }
  out += ']';
  if (quirks.stream_usage_option) out += R"(,"stream_options":{"include_usage":true})";
  if (std::string_view session = request.string_or_empty("prompt_cache_key");
      quirks.session_id && !session.empty() && session.size() <= 128) {
    out += R"(,"session_id":)";
    append_json_string(out, session);
  }
  if (tools.count > 0) {
    out += R"(,"tools":[)";
    out += tools.chat_tools;
    out += R"(],"tool_choice":)";
    std::string_view choice = request.string_or_empty("tool_choice");
    bool keep = choice == "none" || (choice == "required" && quirks.forced_tool_choice);
    append_json_string(out, keep ? choice : "auto");
    if (Node parallel = request.member("parallel_tool_calls"); parallel.is_bool() && quirks.parallel_tool_calls) {
      out += R"(,"parallel_tool_calls":)";
      write_value(out, parallel.get());
    }
  }
  if (Node text = request.object_member("text"); text.present()) {
    Node format = text.object_member("format");
    if (format.present() && format.string_or_empty("type") == "json_schema" && quirks.json_schema_format) {
      out += R"(,"response_format":{"type":"json_schema","json_schema":{"name":)";
      append_json_string(out, format.string_or_empty("name"));
      if (Node schema = format.member("schema"); schema.present()) {
        out += R"(,"schema":)";
        if (quirks.gemini_schemas) {
          json tree = to_tree(schema.get());
          strip_gemini_schema(tree);
          out += dump(tree);
        } else {
          write_value(out, schema.get());
        }
      }
      if (Node strict = format.member("strict"); strict.is_bool()) {
        out += R"(,"strict":)";
        write_value(out, strict.get());
      }
      out += "}}";
    }
  }
  if (Node limit = request.member("max_output_tokens"); limit.is_integer()) {
    out += quirks.max_completion_tokens ? R"(,"max_completion_tokens":)" : R"(,"max_tokens":)";
    write_number(out, limit.get());
  }
  for (std::string_view key : {"temperature", "top_p"}) {
    if (Node value = request.member(key); value.is_number()) {
      out += ",\"";
      out += key;
      out += "\":";
      write_number(out, value.get());
    }
  }
  if (Node reasoning = request.object_member("reasoning"); reasoning.present() && reasoning.string_or_empty("effort") == "none") {
    switch (quirks.thinking) {
      case ThinkingSwitch::None: break;
      case ThinkingSwitch::ThinkingType: out += R"(,"thinking":{"type":"disabled"})"; break;
      case ThinkingSwitch::EnableThinking: out += R"(,"enable_thinking":false)"; break;
    }
  }
  out += '}';
  reading.body = std::move(out);
  reading.tools = std::move(tools.names);
  reading.dropped_tools = std::move(tools.dropped);
  return reading;
}

// Past this size a body gets a parser of its own, so that one huge request does not leave a
// worker holding buffers its size for good.
constexpr size_t kept_request_parser_limit = size_t{4} << 20;

}  // namespace

struct RequestMapper::Parser {
  simdjson::dom::parser kept;
};

RequestMapper::RequestMapper() : parser_(std::make_unique<Parser>()) {}
RequestMapper::~RequestMapper() = default;

RequestReading RequestMapper::map(std::string body, const HostQuirks& quirks, std::string_view model) {
  std::optional<simdjson::dom::parser> own;
  simdjson::dom::parser& parser = body.size() > kept_request_parser_limit ? own.emplace() : parser_->kept;
  if (parser.max_depth() != max_json_depth) {
    if (parser.allocate(std::max<size_t>(body.size(), 4096), max_json_depth) != simdjson::SUCCESS) return {};
  }
  // The parser reads a little past the end of the text; padding the body itself (in the capacity it
  // mostly has already) spares the parser a copy of it.
  const size_t size = body.size();
  body.resize(size + simdjson::SIMDJSON_PADDING);
  element root;
  if (parser.parse(body.data(), size, false).get(root) == simdjson::SUCCESS) {
    if (root.type() != element_type::OBJECT) return {};
    // The parsed document holds its own copy of every string: the text can go before the Chat body
    // is written, so that a large request is held about twice at most.
    body = std::string();
    return map_parsed(Node(root), quirks, size, model);
  }
  body.resize(size);
  json tree = parse_json(body);
  if (tree.is_discarded() || !tree.is_object()) return {};
  body = std::string();
  std::string normal = dump(tree);
  tree = json();
  if (parser.parse(normal.data(), normal.size()).get(root) != simdjson::SUCCESS || root.type() != element_type::OBJECT) {
    return {};
  }
  return map_parsed(Node(root), quirks, normal.size(), model);
}

Result<ChatRequest> map_request(const json& request, const HostQuirks& quirks) {
  if (!request.is_object()) return fail("request body is not a JSON object");
  RequestMapper mapper;
  RequestReading reading = mapper.map(dump(request), quirks);
  if (!reading.is_object) return fail("request body is not a JSON object");
  if (!reading.body) return std::unexpected(reading.body.error());
  return ChatRequest{parse_json(*reading.body), std::move(reading.tools), std::move(reading.dropped_tools)};
}

}  // namespace brellix
