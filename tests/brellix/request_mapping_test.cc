#include "request_mapping.h"
#include "upstream.h"
#include "url.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brellix {
namespace request_mapping_test {

json map_ok(const json& request, const HostQuirks& quirks = HostQuirks{}) {
  auto mapped = map_request(request, quirks);
  EXPECT_TRUE(mapped.has_value()) << (mapped ? "" : mapped.error().message());
  return mapped ? mapped->body : json();
}

json text_message(const char* role, std::vector<std::string> texts) {
  json content = json::array();
  for (const std::string& text : texts) {
    content.push_back({{"type", std::string(role) == "assistant" ? "output_text" : "input_text"}, {"text", text}});
  }
  return {{"type", "message"}, {"id", "msg_x"}, {"role", role}, {"content", content}};
}

// The first request of a classic `codex exec` turn, trimmed.
TEST(RequestMapping, FirstTurnBuildsOneLeadingSystemMessageAndFunctionTools) {
  json request = json::parse(R"({
    "model":"m1","stream":true,"tool_choice":"auto","parallel_tool_calls":true,
    "reasoning":{"summary":"auto"},"store":false,"include":["reasoning.encrypted_content"],
    "prompt_cache_key":"01a2","client_metadata":{"x":"y"},
    "input":[
      {"type":"message","id":"msg_1","role":"developer","content":[{"type":"input_text","text":"You are a coding agent."}]},
      {"type":"message","id":"msg_2","role":"developer","content":[{"type":"input_text","text":"<skills>"},{"type":"input_text","text":"<permissions>"}]},
      {"type":"message","id":"msg_3","role":"user","content":[{"type":"input_text","text":"<environment_context>"}]},
      {"type":"message","id":"msg_4","role":"user","content":[{"type":"input_text","text":"say pong"}]}],
    "tools":[
      {"type":"function","name":"exec_command","description":"Runs a command.","strict":false,
       "parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}},
      {"type":"namespace","name":"message_user","description":"Ask.","tools":[
        {"type":"function","name":"request_user_input","description":"Asks the user.","parameters":{"type":"object"}}]},
      {"type":"web_search","external_web_access":false}]})");

  auto mapped = map_request(request, HostQuirks{});
  ASSERT_TRUE(mapped) << mapped.error().message();
  json expected = json::parse(R"({
    "model":"m1","stream":true,"stream_options":{"include_usage":true},"tool_choice":"auto","parallel_tool_calls":true,
    "messages":[
      {"role":"system","content":"You are a coding agent.\n\n<skills>\n\n<permissions>"},
      {"role":"user","content":"<environment_context>"},
      {"role":"user","content":"say pong"}],
    "tools":[
      {"type":"function","function":{"name":"exec_command","description":"Runs a command.",
       "parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}}},
      {"type":"function","function":{"name":"message_user__request_user_input","description":"Asks the user.",
       "parameters":{"type":"object"}}}]})");
  EXPECT_EQ(mapped->body, expected);
  EXPECT_EQ(mapped->dropped_tools, std::vector<std::string>{"web_search"});
  ASSERT_TRUE(mapped->tools.contains("message_user__request_user_input"));
  EXPECT_EQ(mapped->tools.at("message_user__request_user_input").ns, "message_user");
  EXPECT_EQ(mapped->tools.at("message_user__request_user_input").name, "request_user_input");
}

TEST(RequestMapping, HistoryGroupsCallsIntoOneAssistantMessageWithItsReasoning) {
  json request = json::parse(R"({
    "model":"m1",
    "tools":[
      {"type":"function","name":"exec_command","parameters":{"type":"object"}},
      {"type":"namespace","name":"clock","tools":[{"type":"function","name":"sleep","parameters":{"type":"object"}}]},
      {"type":"custom","name":"apply_patch","description":"Patch files."}],
    "input":[
      {"type":"message","role":"developer","content":[{"type":"input_text","text":"base"}]},
      {"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]},
      {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":null,
       "content":[{"type":"reasoning_text","text":"I will run "},{"type":"reasoning_text","text":"two things."}]},
      {"type":"function_call","id":"fc_1","status":"completed","call_id":"c1","name":"exec_command","arguments":"{\"cmd\":\"ls\"}"},
      {"type":"function_call","call_id":"c2","name":"sleep","namespace":"clock","arguments":""},
      {"type":"function_call_output","call_id":"c1","output":"a.txt\n"},
      {"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"slept "},
        {"type":"input_image","image_url":"data:x"},{"type":"input_text","text":"ok"}]},
      {"type":"reasoning","id":"rs_2","summary":[{"type":"summary_text","text":"Patch it."}],"content":null},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Patching now."}]},
      {"type":"custom_tool_call","call_id":"c3","name":"apply_patch","input":"*** Begin Patch"},
      {"type":"custom_tool_call_output","call_id":"c3","output":[{"type":"input_text","text":"Done!"}]},
      {"type":"message","role":"developer","content":[{"type":"input_text","text":"Approval policy changed."}]},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"All done."}]}]})");

  json expected = json::parse(R"([
    {"role":"system","content":"base"},
    {"role":"user","content":"go"},
    {"role":"assistant","content":null,"reasoning_content":"I will run two things.","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}},
      {"id":"c2","type":"function","function":{"name":"clock__sleep","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"a.txt\n"},
    {"role":"tool","tool_call_id":"c2","content":"slept [image omitted]ok"},
    {"role":"assistant","content":"Patching now.","reasoning_content":"Patch it.","tool_calls":[
      {"id":"c3","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\"}"}}]},
    {"role":"tool","tool_call_id":"c3","content":"Done!"},
    {"role":"user","content":"Approval policy changed."},
    {"role":"assistant","content":"All done."}])");
  EXPECT_EQ(map_ok(request)["messages"], expected);
}

TEST(RequestMapping, ResponsesLiteToolsComeFromTheAdditionalToolsItem) {
  json request = json::parse(R"({
    "model":"m1",
    "input":[
      {"type":"additional_tools","role":"developer","tools":[
        {"type":"namespace","name":"functions","tools":[
          {"type":"custom","name":"exec","description":"Run JavaScript.",
           "format":{"type":"grammar","syntax":"lark","definition":"start: /.+/"}}]}]},
      {"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})");
  auto mapped = map_request(request, HostQuirks{});
  ASSERT_TRUE(mapped);
  json expected_tools = json::parse(R"([{"type":"function","function":{"name":"exec",
    "description":"Run JavaScript.\n\nThe `input` argument is raw text matching this lark grammar:\nstart: /.+/",
    "parameters":{"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false}}}])");
  EXPECT_EQ(mapped->body["tools"], expected_tools);
  EXPECT_EQ(mapped->body["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
  ASSERT_TRUE(mapped->tools.contains("exec"));
  EXPECT_TRUE(mapped->tools.at("exec").custom);
  EXPECT_EQ(mapped->tools.at("exec").ns, "functions");
}

TEST(RequestMapping, InvalidLongOrCollidingNamesGetUniqueAliases) {
  std::string long_ns(40, 'n');
  std::string long_name(30, 'x');
  json request = {
      {"model", "m1"},
      {"input", json::array()},
      {"tools", json::array({json{{"type", "function"}, {"name", "a__b"}},
                             json{{"type", "namespace"}, {"name", "a"}, {"tools", json::array({json{{"type", "function"}, {"name", "b"}}})}},
                             json{{"type", "namespace"}, {"name", long_ns},
                                  {"tools", json::array({json{{"type", "function"}, {"name", long_name}}})}},
                             json{{"type", "function"}, {"name", "dotted.name"}}})}};
  auto mapped = map_request(request, HostQuirks{});
  ASSERT_TRUE(mapped);
  std::vector<std::string> names;
  for (const json& tool : mapped->body["tools"]) names.push_back(tool["function"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a__b", "b_1", long_name + "_1", "dotted_name_1"}));
  EXPECT_EQ(mapped->tools.at("b_1").ns, "a");
  EXPECT_EQ(mapped->tools.at(long_name + "_1").ns, long_ns);
  EXPECT_EQ(mapped->tools.at("dotted_name_1").name, "dotted.name");
}

TEST(RequestMapping, ToolFieldsAreLeftOutWhenNoToolRemains) {
  json request = {{"model", "m1"}, {"tool_choice", "auto"}, {"parallel_tool_calls", false},
                  {"tools", {{{"type", "web_search"}}}},
                  {"input", {text_message("user", {"title this"})}}};
  json body = map_ok(request);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("parallel_tool_calls"));
}

TEST(RequestMapping, UnpairedToolMessagesAreRepaired) {
  json request = {
      {"model", "m1"},
      {"input",
       {text_message("user", {"go"}),
        {{"type", "function_call_output"}, {"call_id", "orphan"}, {"output", "lost"}},
        {{"type", "function_call"}, {"call_id", "c1"}, {"name", "f"}, {"arguments", "{}"}},
        text_message("user", {"stop"})}}};
  json messages = map_ok(request)["messages"];
  json expected = {{{"role", "user"}, {"content", "go"}},
                   {{"role", "assistant"}, {"content", nullptr},
                    {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}},
                   {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "(no output)"}},
                   {{"role", "user"}, {"content", "stop"}}};
  EXPECT_EQ(messages, expected);
}

TEST(RequestMapping, ImagesKeepTheirOrderInUserContent) {
  json request = {{"model", "m1"},
                  {"input", {{{"type", "message"}, {"role", "user"},
                              {"content", {{{"type", "input_text"}, {"text", "what is this?"}},
                                           {{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}}}}}}}};
  json expected = {{"role", "user"},
                   {"content", {{{"type", "text"}, {"text", "what is this?"}},
                                {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}}}};
  EXPECT_EQ(map_ok(request)["messages"], json::array({expected}));
}

TEST(RequestMapping, EncryptedSchemaMarkersAreStrippedButSuchPropertiesKept) {
  json request = {
      {"model", "m1"}, {"input", json::array()},
      {"tools", {{{"type", "function"}, {"name", "f"},
                  {"parameters", {{"type", "object"},
                                  {"properties", {{"secret", {{"type", "string"}, {"encrypted", true}}},
                                                  {"encrypted", {{"type", "boolean"}}},
                                                  {"list", {{"type", "array"}, {"items", {{"type", "string"}, {"encrypted", true}}}}}}}}}}}}};
  json expected = {{"type", "object"},
                   {"properties", {{"secret", {{"type", "string"}}},
                                   {"encrypted", {{"type", "boolean"}}},
                                   {"list", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  EXPECT_EQ(map_ok(request)["tools"][0]["function"]["parameters"], expected);
}

// Each host gets what it accepts; the same request goes through every upstream.
TEST(RequestMapping, HostQuirksShapeTheBody) {
  json request = {
      {"model", "m1"}, {"parallel_tool_calls", true}, {"max_output_tokens", 100},
      {"reasoning", {{"effort", "none"}}},
      {"text", {{"format", {{"type", "json_schema"}, {"name", "out"}, {"strict", true}, {"schema", {{"type", "object"}}}}}}},
      {"tools", {{{"type", "function"}, {"name", "f"}}}},
      {"input", {text_message("user", {"go"}),
                 {{"type", "reasoning"}, {"summary", json::array()}, {"content", {{{"type", "reasoning_text"}, {"text", "R"}}}}},
                 {{"type", "function_call"}, {"call_id", "c1"}, {"name", "f"}, {"arguments", "{}"}},
                 {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "ok"}}}}};
  struct Case {
    const char* upstream;
    const char* host;
    const char* reasoning_key;  // nullptr: not passed back
    bool stream_options;
    bool parallel;
    bool response_format;
    const char* limit_field;
    json thinking_fields;
  };
  const Case cases[] = {
      {"https://api.deepseek.com/v1", "deepseek", "reasoning_content", true, true, false, "max_tokens",
       {{"thinking", {{"type", "disabled"}}}}},
      {"https://api.moonshot.ai/v1", "moonshot", "reasoning_content", true, true, true, "max_tokens",
       {{"thinking", {{"type", "disabled"}}}}},
      {"https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "dashscope", "reasoning_content", true, true, true,
       "max_completion_tokens", {{"enable_thinking", false}}},
      {"https://api.mistral.ai/v1", "mistral", nullptr, false, true, true, "max_tokens", json::object()},
      {"https://api.groq.com/openai/v1", "groq", nullptr, true, true, true, "max_completion_tokens", json::object()},
      {"https://api.x.ai/v1", "xai", nullptr, true, true, true, "max_tokens", json::object()},
      {"https://openrouter.ai/api/v1", "openrouter", "reasoning", true, true, true, "max_tokens", json::object()},
      {"https://api.z.ai/api/paas/v4", "zai", "reasoning_content", true, false, true, "max_tokens",
       {{"thinking", {{"type", "disabled"}}}}},
      {"https://api.cerebras.ai/v1", "cerebras", nullptr, true, false, true, "max_tokens", json::object()},
      {"http://127.0.0.1:8080/v1", "generic", "reasoning_content", true, true, true, "max_tokens", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    HostQuirks quirks = quirks_for_upstream(c.upstream);
    EXPECT_EQ(quirks.name, c.host);
    json body = map_ok(request, quirks);
    const json& assistant = body["messages"][1];
    for (const char* key : {"reasoning_content", "reasoning"}) {
      bool expected = c.reasoning_key != nullptr && std::string_view(key) == c.reasoning_key;
      EXPECT_EQ(assistant.contains(key), expected) << key;
      if (expected) {
        EXPECT_EQ(assistant[key], "R");
      }
    }
    EXPECT_EQ(body.contains("stream_options"), c.stream_options);
    EXPECT_EQ(body.contains("parallel_tool_calls"), c.parallel);
    EXPECT_EQ(body.contains("response_format"), c.response_format);
    EXPECT_EQ(body[c.limit_field], 100);
    for (const auto& [key, value] : c.thinking_fields.items()) EXPECT_EQ(body[key], value) << key;
  }
}

// What the translator stored in encrypted_content goes back to OpenRouter as the assistant
// message's reasoning_details, beside the reasoning text; other hosts never see it.
TEST(RequestMapping, ReasoningDetailsGoBackToOpenRouter) {
  json request = json::parse(R"({"model":"m1","input":[
    {"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]},
    {"type":"reasoning","id":"rs_1","summary":[],"content":[{"type":"reasoning_text","text":"Thinking."}],
     "encrypted_content":"[{\"type\":\"reasoning.text\",\"text\":\"Thinking.\",\"signature\":\"sig==\",\"index\":0}]"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done."}]},
    {"type":"reasoning","id":"rs_2","summary":[],"content":[],
     "encrypted_content":"[{\"type\":\"reasoning.encrypted\",\"data\":\"opaque\",\"index\":1}]"},
    {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
    {"type":"function_call_output","call_id":"c1","output":"ok"},
    {"type":"reasoning","id":"rs_3","summary":[],"content":[{"type":"reasoning_text","text":"Again."}],
     "encrypted_content":"gAAAAB-someone-elses-blob"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Bye."}]}]})");
  json openrouter = map_ok(request, quirks_for_upstream("https://openrouter.ai/api/v1"))["messages"];
  json expected = json::parse(R"([
    {"role":"user","content":"go"},
    {"role":"assistant","content":"Done.","reasoning":"Thinking.","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}],
     "reasoning_details":[{"type":"reasoning.text","text":"Thinking.","signature":"sig==","index":0},
                          {"type":"reasoning.encrypted","data":"opaque","index":1}]},
    {"role":"tool","tool_call_id":"c1","content":"ok"},
    {"role":"assistant","content":"Bye.","reasoning":"Again."}])");
  EXPECT_EQ(openrouter, expected);
  for (const char* upstream : {"https://api.deepseek.com/v1", "https://api.mistral.ai/v1", "http://127.0.0.1:9/v1"}) {
    json messages = map_ok(request, quirks_for_upstream(upstream))["messages"];
    EXPECT_FALSE(messages[1].contains("reasoning_details")) << upstream;
  }
}

// Tool schemas and content are copied and walked once per level; the depth they reach is what
// parse_json lets through, and a body deeper than that never reaches the mapping.
TEST(RequestMapping, DeeplyNestedBodiesMapWithinTheParseLimit) {
  auto request_text = [](size_t schema_levels) {
    std::string schema = "{\"type\":\"string\",\"encrypted\":true}";
    for (size_t i = 0; i < schema_levels; ++i) schema = "{\"type\":\"object\",\"properties\":{\"p\":" + schema + "}}";
    std::string output = "\"x\"";
    for (size_t i = 0; i < 200; ++i) output = "[" + output + "]";
    return R"({"model":"m1","tools":[{"type":"namespace","name":"ns","tools":[{"type":"function","name":"deep","parameters":)" +
           schema + R"(}]}],"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
           {"type":"function_call","call_id":"c","name":"deep","namespace":"ns","arguments":"{}"},
           {"type":"function_call_output","call_id":"c","output":{"nested":)" + output + "}}]}";
  };
  // Each schema level is two JSON levels; the tool sits six deep.
  json near_limit = parse_json(request_text((max_json_depth - 8) / 2));
  ASSERT_FALSE(near_limit.is_discarded());
  json body = map_ok(near_limit);
  const json* schema = &body["tools"][0]["function"]["parameters"];
  size_t levels = 0;
  while (schema->contains("properties")) {
    schema = &(*schema)["properties"]["p"];
    ++levels;
  }
  EXPECT_EQ(levels, (max_json_depth - 8) / 2);
  EXPECT_EQ(*schema, (json{{"type", "string"}}));
  EXPECT_NE(body["messages"].back()["content"].get<std::string>().find("[[[[\"x\"]]]]"), std::string::npos);
  EXPECT_TRUE(parse_json(request_text(1000)).is_discarded());
}

json function_call(const std::string& call_id, const std::string& name = "f") {
  return {{"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", "{}"}};
}

json call_output(const std::string& call_id, const std::string& output = "ok") {
  return {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}};
}

// The assistant messages of a mapped body, in order.
std::vector<json> assistants(const json& body) {
  std::vector<json> out;
  for (const json& message : body["messages"]) {
    if (message["role"] == "assistant") out.push_back(message);
  }
  return out;
}

// Thinking DeepSeek and Kimi refuse a tool-call turn without reasoning_content. Codex has none to
// send back when the session began on another model, or when the reasoning items were dropped.
TEST(RequestMapping, ThinkingHostsGetReasoningOnEveryToolCallTurn) {
  json request = {{"model", "deepseek-v4-pro"},
                  {"tools", {{{"type", "function"}, {"name", "f"}}}},
                  {"input", {text_message("user", {"go"}),
                             {{"type", "reasoning"}, {"summary", json::array()}, {"content", {{{"type", "reasoning_text"}, {"text", "R1"}}}}},
                             function_call("c1"), call_output("c1"),
                             function_call("c2"), call_output("c2"),
                             text_message("assistant", {"done"}),
                             text_message("user", {"again"})}}};
  struct Case {
    const char* upstream;
    std::vector<json> expected_reasoning;  // per assistant message; null: no key
  };
  const Case cases[] = {
      {"https://api.deepseek.com", {"R1", "", nullptr}},
      {"https://api.moonshot.ai/v1", {"R1", "", nullptr}},
      {"http://127.0.0.1:9/v1", {"R1", nullptr, nullptr}},
      {"https://api.mistral.ai/v1", {nullptr, nullptr, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    std::vector<json> turns = assistants(map_ok(request, quirks_for_upstream(c.upstream)));
    ASSERT_EQ(turns.size(), c.expected_reasoning.size());
    for (size_t i = 0; i < turns.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.expected_reasoning[i].is_null()) {
        EXPECT_FALSE(turns[i].contains("reasoning_content")) << turns[i];
      } else {
        EXPECT_EQ(turns[i]["reasoning_content"], c.expected_reasoning[i]);
      }
    }
  }
}

// After Codex compacts a session the history is user messages and a summary: no assistant turn is
// left to need reasoning, and a compacted history that kept calls but lost reasoning still passes.
TEST(RequestMapping, CompactedHistoriesStillSatisfyThinkingHosts) {
  HostQuirks deepseek = quirks_for_upstream("https://api.deepseek.com");
  json compacted = {{"model", "deepseek-v4-pro"},
                    {"input", {text_message("user", {"fix the bug"}),
                               text_message("user", {"Another language model started to solve this problem..."}),
                               text_message("user", {"go on"})}}};
  EXPECT_TRUE(assistants(map_ok(compacted, deepseek)).empty());

  json calls_kept = {{"model", "deepseek-v4-pro"},
                     {"input", {text_message("user", {"summary"}), function_call("call_a"), call_output("call_a"),
                                {{"type", "custom_tool_call"}, {"call_id", "call_b"}, {"name", "apply_patch"}, {"input", "p"}},
                                {{"type", "custom_tool_call_output"}, {"call_id", "call_b"}, {"output", "done"}}}}};
  std::vector<json> turns = assistants(map_ok(calls_kept, deepseek));
  ASSERT_EQ(turns.size(), 2u);
  for (const json& turn : turns) EXPECT_EQ(turn["reasoning_content"], "") << turn;
}

// Mistral refuses any tool-call id but nine alphanumerics. Ids of other forms map to such ids, the
// same way in every request of a session; Mistral's own ids stay as they are.
TEST(RequestMapping, MistralGetsNineCharacterCallIdsMappedConsistently) {
  HostQuirks mistral = quirks_for_upstream("https://api.mistral.ai/v1");
  json input = {text_message("user", {"go"}),
                function_call("call_9f3k2"), function_call("fc_0a1b2c3d4e5f"), call_output("call_9f3k2"),
                call_output("fc_0a1b2c3d4e5f"),
                function_call("aB3xK9mP2"), call_output("aB3xK9mP2"),
                function_call("call_9f3k2"), call_output("call_9f3k2"),
                function_call("short"), call_output("short")};
  json first = map_ok({{"model", "devstral-medium"}, {"input", input}}, mistral);
  std::vector<std::string> ids;
  for (const json& message : first["messages"]) {
    if (message["role"] == "tool") ids.push_back(message["tool_call_id"]);
    for (const json& call : message.value("tool_calls", json::array())) ids.push_back(call["id"]);
  }
  // Order: calls then outputs of each assistant turn, as the messages come.
  ASSERT_EQ(ids.size(), 10u);
  for (const std::string& id : ids) {
    EXPECT_EQ(id.size(), 9u) << id;
    EXPECT_TRUE(std::ranges::all_of(id, [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; })) << id;
  }
  const std::string& a = ids[0];
  const std::string& b = ids[1];
  EXPECT_NE(a, "call_9f3k2");
  EXPECT_NE(a, b);
  EXPECT_EQ(ids[2], a);  // its output
  EXPECT_EQ(ids[3], b);
  EXPECT_EQ(ids[4], "aB3xK9mP2");
  EXPECT_EQ(ids[5], "aB3xK9mP2");
  EXPECT_EQ(ids[6], a);  // the same id again later in the history
  EXPECT_EQ(ids[7], a);
  EXPECT_EQ(ids[8], ids[9]);
  EXPECT_EQ(std::set<std::string>({a, b, ids[4], ids[8]}).size(), 4u);

  // The next request carries the same history and more: its ids map as before.
  json longer = input;
  longer.push_back(function_call("call_new"));
  longer.push_back(call_output("call_new"));
  json second = map_ok({{"model", "devstral-medium"}, {"input", longer}}, mistral);
  for (size_t i = 0; i < first["messages"].size(); ++i) EXPECT_EQ(second["messages"][i], first["messages"][i]) << i;

  // Other hosts see the ids Codex sent.
  json generic = map_ok({{"model", "m1"}, {"input", input}});
  EXPECT_EQ(generic["messages"][1]["tool_calls"][0]["id"], "call_9f3k2");
}

json many_tools(size_t functions, size_t in_namespace) {
  json tools = json::array();
  for (size_t i = 0; i < functions; ++i) tools.push_back({{"type", "function"}, {"name", fmt::format("f{}", i)}});
  json children = json::array();
  for (size_t i = 0; i < in_namespace; ++i) children.push_back({{"type", "function"}, {"name", fmt::format("g{}", i)}});
  if (in_namespace != 0) tools.push_back({{"type", "namespace"}, {"name", "mcp__big"}, {"tools", children}});
  tools.push_back({{"type", "web_search"}});
  return tools;
}

// Groq takes at most 128 tools; the count is of the functions it would receive, namespaces
// flattened and hosted tools dropped.
TEST(RequestMapping, GroqRefusesMoreThan128ToolsWithTheCount) {
  HostQuirks groq = quirks_for_upstream("https://api.groq.com/openai/v1");
  json request = {{"model", "openai/gpt-oss-120b"}, {"input", {text_message("user", {"hi"})}}};
  request["tools"] = many_tools(120, 8);
  auto at_limit = map_request(request, groq);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->body["tools"].size(), 128u);

  request["tools"] = many_tools(120, 11);
  auto over = map_request(request, groq);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "the upstream (groq) accepts at most 128 tools per request, and this one offers 131 (namespaces counted "
            "tool by tool); turn off some MCP servers or tools for this model");
  EXPECT_TRUE(map_request(request, HostQuirks{}).has_value());
}

// Cerebras answers 400 to parallel_tool_calls, penalties, logit_bias, service_tier and a forced
// tool_choice; none of them reach it, and a forced choice becomes auto.
TEST(RequestMapping, CerebrasGetsNoFieldItRefuses) {
  HostQuirks cerebras = quirks_for_upstream("https://api.cerebras.ai/v1");
  json request = {{"model", "gpt-oss-120b"}, {"parallel_tool_calls", true}, {"service_tier", "flex"},
                  {"frequency_penalty", 0.5}, {"presence_penalty", 0.5}, {"logit_bias", {{"50256", -100}}},
                  {"tools", {{{"type", "function"}, {"name", "f"}}}},
                  {"input", {text_message("user", {"go"})}}};
  const std::pair<json, const char*> choices[] = {
      {"required", "auto"}, {"auto", "auto"}, {"none", "none"}, {{{"type", "function"}, {"name", "f"}}, "auto"}};
  for (const auto& [choice, expected] : choices) {
    SCOPED_TRACE(choice.dump());
    request["tool_choice"] = choice;
    json body = map_ok(request, cerebras);
    EXPECT_EQ(body["tool_choice"], expected);
    for (const char* key : {"parallel_tool_calls", "service_tier", "frequency_penalty", "presence_penalty", "logit_bias"}) {
      EXPECT_FALSE(body.contains(key)) << key;
    }
  }
  request["tool_choice"] = "required";
  EXPECT_EQ(map_ok(request)["tool_choice"], "required");
}

// Gemini refuses tool schemas with keywords outside its subset; what it keeps of a constraint stays.
TEST(RequestMapping, GeminiToolSchemasKeepToItsSubset) {
  json parameters = json::parse(R"({"type":"object","$schema":"http://json-schema.org/draft-07/schema#",
    "properties":{
      "count":{"type":"integer","exclusiveMinimum":0,"exclusiveMaximum":10},
      "ratio":{"type":"number","exclusiveMinimum":0,"maximum":1},
      "mode":{"const":"fast","description":"only fast"},
      "level":{"const":3},
      "tags":{"type":"object","propertyNames":{"pattern":"^[a-z]+$"},"additionalProperties":{"type":"string"}},
      "pair":{"type":"array","prefixItems":[{"type":"string"}],"items":{"type":"string","const":"x"}},
      "node":{"$ref":"#/$defs/node","description":"a node"},
      "either":{"anyOf":[{"type":"integer","exclusiveMinimum":5},{"type":"null"}]}},
    "$defs":{"node":{"type":"object","properties":{"id":{"type":"string","const":"n"}}}},
    "required":["count"]})");
  json narrowed = json::parse(R"({"type":"object",
    "properties":{
      "count":{"type":"integer","minimum":1,"maximum":9},
      "ratio":{"type":"number","maximum":1},
      "mode":{"enum":["fast"],"description":"only fast"},
      "level":{},
      "tags":{"type":"object","additionalProperties":{"type":"string"}},
      "pair":{"type":"array","items":{"type":"string","enum":["x"]}},
      "node":{"$ref":"#/$defs/node"},
      "either":{"anyOf":[{"type":"integer","minimum":6},{"type":"null"}]}},
    "$defs":{"node":{"type":"object","properties":{"id":{"type":"string","enum":["n"]}}}},
    "required":["count"]})");
  struct Case {
    const char* upstream;
    const char* model;
    bool narrowed;
  };
  const Case cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-pro", true},
      {"https://openrouter.ai/api/v1", "google/gemini-2.5-flash", true},
      {"http://127.0.0.1:4000/v1", "Gemini-3-Pro", true},
      {"https://openrouter.ai/api/v1", "anthropic/claude-sonnet-4.5", false},
      {"https://api.moonshot.ai/v1", "kimi-k2-thinking", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    json request = {{"model", c.model}, {"input", json::array()},
                    {"tools", {{{"type", "function"}, {"name", "f"}, {"parameters", parameters}}}}};
    request["text"] = {{"format", {{"type", "json_schema"}, {"name", "out"}, {"strict", true}, {"schema", parameters}}}};
    json body = map_ok(request, quirks_for_upstream(c.upstream));
    EXPECT_EQ(body["tools"][0]["function"]["parameters"], c.narrowed ? narrowed : parameters);
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"], c.narrowed ? narrowed : parameters);
  }
}

// The content parts of a message that carry a breakpoint.
size_t breakpoints(const json& message) {
  size_t n = 0;
  if (message["content"].is_array()) {
    for (const json& part : message["content"]) n += part.contains("cache_control") ? 1 : 0;
  }
  return n;
}

// OpenRouter caches Anthropic and Qwen models only up to explicit breakpoints: the instructions, the
// end of the previous request and the end of this one. A session id keeps the conversation on one
// provider for every model.
TEST(RequestMapping, OpenRouterGetsCacheBreakpointsAndTheSessionId) {
  HostQuirks openrouter = quirks_for_upstream("https://openrouter.ai/api/v1");
  json request = {{"prompt_cache_key", "019b98cb-9ba7-7ce1-9414-ce1995670282"},
                  {"tools", {{{"type", "function"}, {"name", "f"}}}},
                  {"input", {text_message("developer", {"You are a coding agent."}),
                             text_message("user", {"fix it"}),
                             function_call("c1"), call_output("c1", "out1"),
                             function_call("c2"), call_output("c2", "out2")}}};
  json expected_messages = json::parse(R"([
    {"role":"system","content":[{"type":"text","text":"You are a coding agent.","cache_control":{"type":"ephemeral"}}]},
    {"role":"user","content":"fix it"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"out1","cache_control":{"type":"ephemeral"}}]},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function","function":{"name":"f","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"out2","cache_control":{"type":"ephemeral"}}]}])");
  for (const char* model : {"anthropic/claude-sonnet-4.5", "qwen/qwen3-coder-plus"}) {
    SCOPED_TRACE(model);
    request["model"] = model;
    json body = map_ok(request, openrouter);
    EXPECT_EQ(body["messages"], expected_messages);
    EXPECT_EQ(body["session_id"], "019b98cb-9ba7-7ce1-9414-ce1995670282");
  }

  // A user turn with an image: the mark goes on its last part.
  request["model"] = "anthropic/claude-opus-4";
  request["input"] = {text_message("developer", {"base"}),
                      {{"type", "message"}, {"role", "user"},
                       {"content", {{{"type", "input_text"}, {"text", "what is this?"}},
                                    {{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}}}}}};
  json body = map_ok(request, openrouter);
  EXPECT_EQ(body["messages"][1]["content"][1],
            json::parse(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"},"cache_control":{"type":"ephemeral"}})"));
  EXPECT_EQ(breakpoints(body["messages"][1]), 1u);

  // Automatically cached models get the session id and no breakpoints; other hosts neither.
  request["input"] = {text_message("developer", {"base"}), text_message("user", {"hi"})};
  for (const char* model : {"openai/gpt-5", "deepseek/deepseek-v4", "google/gemini-2.5-pro"}) {
    request["model"] = model;
    json plain = map_ok(request, openrouter);
    EXPECT_EQ(plain["messages"], json::parse(R"([{"role":"system","content":"base"},{"role":"user","content":"hi"}])")) << model;
    EXPECT_EQ(plain["session_id"], "019b98cb-9ba7-7ce1-9414-ce1995670282");
  }
  request["model"] = "anthropic/claude-sonnet-4.5";
  json elsewhere = map_ok(request, quirks_for_upstream("https://api.deepseek.com"));
  EXPECT_FALSE(elsewhere.contains("session_id"));
  EXPECT_EQ(elsewhere["messages"][0]["content"], "base");
}

TEST(RequestMapping, RefusesWhatAStatelessRelayCannotServe) {
  struct Case {
    json request;
    std::string message;
  };
  const Case cases[] = {
      {{{"model", "m1"}, {"input", json::array()}, {"previous_response_id", "resp_1"}},
       "previous_response_id is not supported: the relay keeps no conversation state; send the whole input"},
      {{{"input", json::array()}}, "request has no model"},
      {{{"model", "m1"}, {"input", 5}}, "request input must be a list of items or a text"},
  };
  for (const Case& c : cases) {
    auto mapped = map_request(c.request, HostQuirks{});
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message(), c.message);
  }
}

// Every set can be named, and the named set is the one its host gets.
TEST(HostQuirksTable, NamedSetsAreTheHostsSets) {
  const std::pair<std::string, std::string> hosts[] = {
      {"https://api.deepseek.com", "deepseek"}, {"https://api.moonshot.cn/v1", "moonshot"},
      {"https://open.bigmodel.cn/api/paas/v4", "zai"}, {"https://generativelanguage.googleapis.com/v1beta/openai", "google"},
      {"https://api.openai.com/v1", "openai"}, {"http://127.0.0.1:8080/v1", "generic"}};
  for (const auto& [upstream, name] : hosts) {
    SCOPED_TRACE(upstream);
    HostQuirks by_host = quirks_for_upstream(upstream);
    auto by_name = quirks_named(name);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_host.name, name);
    EXPECT_EQ(by_host.name, by_name->name);
    EXPECT_EQ(by_host.pass_back, by_name->pass_back);
    EXPECT_EQ(by_host.thinking, by_name->thinking);
    EXPECT_EQ(by_host.max_completion_tokens, by_name->max_completion_tokens);
    EXPECT_EQ(by_host.gemini_schemas, by_name->gemini_schemas);
  }
  for (const std::string& name : quirk_set_names()) EXPECT_EQ(quirks_named(name).value_or(HostQuirks{}).name, name);
  EXPECT_FALSE(quirks_named("DeepSeek"));
  EXPECT_FALSE(quirks_named(""));
}

// Model words refine a set: Gemini's schema subset on any host, cache breakpoints on a router only
// for the models that cache by them.
TEST(HostQuirksTable, ModelsRefineTheirSet) {
  struct Case {
    std::string set;
    std::string model;
    bool gemini_schemas;
    bool cache_breakpoints;
  };
  const Case cases[] = {
      {"generic", "gemini-2.5-pro", true, false},
      {"generic", "Google/GEMINI-flash", true, false},
      {"openrouter", "anthropic/claude-sonnet-4", false, true},
      {"openrouter", "qwen/qwen3-coder", false, true},
      {"openrouter", "Claude-x", false, true},
      {"openrouter", "openai/gpt-5", false, false},
      {"openrouter", "google/gemini-2.5-pro", true, false},
      {"deepseek", "claude-like", false, false},
      {"google", "anything", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set + " " + c.model);
    HostQuirks refined = quirks_for_model(*quirks_named(c.set), c.model);
    EXPECT_EQ(refined.name, c.set);
    EXPECT_EQ(refined.gemini_schemas, c.gemini_schemas);
    EXPECT_EQ(refined.cache_breakpoints, c.cache_breakpoints);
  }
}

TEST(UrlHost, IgnoresUserInfoPortAndCase) {
  EXPECT_EQ(url_host("https://user:pw@API.DeepSeek.com:443/v1"), "api.deepseek.com");
  EXPECT_EQ(url_host("http://[::1]:8080/v1"), "::1");
  EXPECT_EQ(quirks_for_upstream("https://notdeepseek.com/v1").name, "generic");
}

}  // namespace request_mapping_test
}  // namespace brellix
