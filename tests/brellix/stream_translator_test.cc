/*
 * Feeds Chat Completions streams and whole documents to StreamTranslator and checks the Responses
 * events it writes. A test builds its payloads with chunk and tool_delta or as raw JSON; translate
 * frames them as a server-sent-event body, passes that through SseReader in small pieces into
 * on_data, and parses the output back into a Translation. Ids come from one counter per
 * translator, so the ids a test expects also fix the order in which the translator asked for them.
 * The oracle supplies the expected bytes of a frame and the expected form of a usage object.
 */
#include "stream_translator.h"
#include "stream_translator_oracle.h"

#include <gtest/gtest.h>

#include <map>

namespace brellix {
namespace stream_translator_test {

// One counter serves every prefix, and it sits behind a shared_ptr so that copies of the returned
// IdMaker go on counting together. The response takes the first number, so a stream with one
// message gives resp_1 and msg_2, and two calls after that message get fc_3 and fc_4.
IdMaker counting_ids() {
  auto next = std::make_shared<int>(0);
  return [next](std::string_view prefix) { return fmt::format("{}_{}", prefix, ++*next); };
}

// Without a finish_reason the field is sent as JSON null rather than left out, so the translator
// must read null as "not finished yet". The braces around `choice` make a one-element array.
json chunk(json delta, const char* finish_reason = nullptr) {
  json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}};
  if (finish_reason) choice["finish_reason"] = finish_reason;
  return {{"id", "c"}, {"object", "chat.completion.chunk"}, {"choices", {choice}}};
}

// A null `id` or `name` leaves the key out altogether, which is how a continuing fragment looks:
// it has only its index and a further piece of the arguments. The first fragment of a call passes
// both.
json tool_delta(int index, const char* id, const char* name, const char* arguments) {
  json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  if (id) call["id"] = id;
  if (name) {
    call["type"] = "function";
    call["function"]["name"] = name;
  }
  return chunk({{"tool_calls", {call}}});
}

// Holds copies of everything a test checks, because the translator that produced it is a local of
// translate or translate_document and is gone when they return.
struct Translation {
  std::vector<json> events;
  Outcome outcome;
  std::optional<Usage> usage;

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e["type"]);
    return out;
  }
  // The items Codex records, in the order it receives them.
  std::vector<json> done_items() const {
    // Reads only `response.output_item.done`, so an item that was announced but never finished
    // does not show up here. The tests of failed and cut streams rely on that.
    std::vector<json> out;
    for (const json& e : events) {
      if (e["type"] == "response.output_item.done") out.push_back(e["item"]);
    }
    return out;
  }
  // Needs at least one event, since back() on an empty vector is undefined. The helpers call start
  // first, which already writes `response.created`.
  const json& last() const { return events.back(); }
};

// The events of a server-sent-event body; each frame's event name must be its data's type.
std::vector<json> parse_frames(std::string_view sse) {
  std::vector<json> events;
  while (!sse.empty()) {
    size_t end = sse.find("\n\n");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns one. The break below therefore has to stop the loop before npos is used as
    // a length.
    EXPECT_NE(end, std::string_view::npos) << "unterminated frame: " << sse;
    if (end == std::string_view::npos) break;
    std::string_view frame = sse.substr(0, end);
    sse.remove_prefix(end + 2);
    size_t newline = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("event: ") && frame.substr(newline + 1).starts_with("data: ")) << frame;
    // Skips the newline and the six characters of `data: `. The rest of the frame must be one JSON
    // document; a further line with other text in it would make parse throw and fail the test.
    json event = json::parse(frame.substr(newline + 1 + 6));
    // `event: ` is seven characters long, so the name runs from offset 7 up to the newline, which
    // makes its length newline - 7.
    EXPECT_EQ(frame.substr(7, newline - 7), event["type"].get<std::string>());
    events.push_back(std::move(event));
  }
  return events;
}

Translation finish_translation(const StreamTranslator& translator, std::string_view sse) {
  Translation t;
  t.events = parse_frames(sse);
  t.outcome = translator.outcome();
  t.usage = translator.usage();
  // Sequence numbers must start at 0 and rise by one with each event in the order sent. The check
  // sits here so that each test using translate or translate_document makes it, whatever else it
  // looks at.
  for (size_t i = 0; i < t.events.size(); ++i) EXPECT_EQ(t.events[i]["sequence_number"], i);
  return t;
}

// Feeds the upstream body as raw bytes in small pieces, as a socket would deliver it.
Translation translate(const std::vector<std::string>& payloads, const ToolNames& tools = {}, bool body_ends = true) {
  std::string body;
  for (const std::string& p : payloads) body += "data: " + p + "\n\n";
  StreamTranslator translator(tools, counting_ids());
  SseReader reader;
  std::string sse;
  translator.start(sse);
  auto feed = [&](std::string_view data) { translator.on_data(data, sse); };
  // Seven bytes is less than any payload line: even `data: [DONE]` has twelve, so each line spans
  // at least two feed calls and the reader has to join them. substr shortens the last piece by
  // itself.
  for (size_t at = 0; at < body.size(); at += 7) reader.feed(std::string_view(body).substr(at, 7), feed);
  if (body_ends) {
    // The reader is finished before the translator hears of the end, so that anything the reader
    // still hands over reaches on_data first. on_end also runs after `[DONE]`, when the response
    // is already over, and must then add nothing.
    reader.finish(feed);
    translator.on_end(sse);
  }
  return finish_translation(translator, sse);
}

Translation translate_document(const json& document, const ToolNames& tools = {}) {
  StreamTranslator translator(tools, counting_ids());
  std::string sse;
  translator.start(sse);
  // Neither a reader nor on_end is involved: on_document alone has to write all the items and the
  // terminal event.
  translator.on_document(document.dump(), sse);
  return finish_translation(translator, sse);
}

// Serialises each chunk to the text an upstream would send. `[DONE]` is not JSON, so the tests
// push it onto the result themselves.
std::vector<std::string> dumps(std::initializer_list<json> chunks) {
  std::vector<std::string> out;
  for (const json& c : chunks) out.push_back(c.dump());
  return out;
}

TEST(StreamTranslator, TextAnswer) {
  // The empty content of the first chunk must not produce a delta: only PO and NG do. The usage
  // arrives in a chunk with no choices after finish_reason, so the response cannot be completed as
  // soon as "stop" is seen, or its usage would be lost.
  auto payloads = dumps({chunk({{"role", "assistant"}, {"content", ""}}), chunk({{"content", "PO"}}),
                         chunk({{"content", "NG"}}, "stop"),
                         {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15},
                                                                 {"prompt_tokens_details", {{"cached_tokens", 2}}}}}}});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads);
  // The extra parentheses are for the preprocessor, which would otherwise take the commas inside
  // the braces as separators between macro arguments.
  EXPECT_EQ(t.types(), (std::vector<std::string>{
                           "response.created", "response.output_item.added", "response.content_part.added",
                           "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                           "response.content_part.done", "response.output_item.done", "response.completed"}));
  json message = json::parse(R"({"type":"message","id":"msg_2","role":"assistant","status":"completed",
    "content":[{"type":"output_text","text":"PONG","annotations":[]}]})");
  EXPECT_EQ(t.done_items(), std::vector<json>{message});
  // Compared as a whole object, so a field added to the final response fails here too. The
  // upstream sent no reasoning count, which reads as 0, and the finished message is repeated in
  // `output`.
  json response = json::parse(R"({"id":"resp_1","status":"completed","output":[],
    "usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":2},"output_tokens":5,
             "output_tokens_details":{"reasoning_tokens":0},"total_tokens":15}})");
  response["output"].push_back(message);
  EXPECT_EQ(t.last()["response"], response);
  EXPECT_EQ(t.outcome.status, "completed");
}

TEST(StreamTranslator, ReasoningThenTextBecomesTwoItems) {
  // A null content and an empty reasoning_content open nothing by themselves. The first real
  // reasoning text opens rs_2, and the first content closes it and starts the message.
  auto payloads = dumps({chunk({{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", ""}}),
                         chunk({{"reasoning_content", "The user wants "}}), chunk({{"reasoning_content", "a pong."}}),
                         chunk({{"content", "PONG"}}), chunk(json::object(), "stop")});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads);
  json reasoning = {{"type", "reasoning"}, {"id", "rs_2"}, {"summary", json::array()},
                    {"content", {{{"type", "reasoning_text"}, {"text", "The user wants a pong."}}}}};
  ASSERT_EQ(t.done_items().size(), 2u);
  EXPECT_EQ(t.done_items()[0], reasoning);
  EXPECT_EQ(t.done_items()[1]["content"][0]["text"], "PONG");
  std::vector<std::string> deltas;
  for (const json& e : t.events) {
    if (e["type"] == "response.reasoning_text.delta") deltas.push_back(e["delta"]);
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"The user wants ", "a pong."}));
  // No chunk carried usage, so the key is absent instead of holding zeros.
  EXPECT_FALSE(t.last()["response"].contains("usage"));
}

TEST(StreamTranslator, ParallelToolCallsWithFragmentedArguments) {
  ToolNames tools = {{"exec_command", {"", "exec_command", false}}, {"clock__sleep", {"clock", "sleep", false}}};
  // The fragments of the two calls alternate, and the index alone says where each belongs. Call 0
  // joins `{"cmd": "ech` and `o hi"}`, call 1 joins `{"dur` and `ation_ms":10}`. The message
  // opened before them must still come first among the finished items.
  auto payloads = dumps({chunk({{"content", "Running both."}}),
                         tool_delta(0, "call_a", "exec_command", ""), tool_delta(1, "call_b", "clock__sleep", "{\"dur"),
                         tool_delta(0, nullptr, nullptr, "{\"cmd\": \"ech"), tool_delta(1, nullptr, nullptr, "ation_ms\":10}"),
                         tool_delta(0, nullptr, nullptr, "o hi\"}"), chunk(json::object(), "tool_calls")});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads, tools);
  std::vector<json> items = t.done_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["type"], "message");
  EXPECT_EQ(items[1], (json{{"type", "function_call"}, {"id", "fc_3"}, {"call_id", "call_a"}, {"name", "exec_command"},
                            {"arguments", "{\"cmd\": \"echo hi\"}"}, {"status", "completed"}}));
  // The upstream knows this tool by the flat name clock__sleep; the entry in `tools` turns it back
  // into the name `sleep` with the namespace `clock`. An entry with an empty namespace, as for
  // call_a, yields no `namespace` key.
  EXPECT_EQ(items[2], (json{{"type", "function_call"}, {"id", "fc_4"}, {"call_id", "call_b"}, {"name", "sleep"},
                            {"namespace", "clock"}, {"arguments", "{\"duration_ms\":10}"}, {"status", "completed"}}));
  EXPECT_EQ(t.last()["type"], "response.completed");
  EXPECT_EQ(t.last()["response"]["output"].size(), 3u);
}

TEST(StreamTranslator, FreeformToolCallComesBackAsCustomToolCall) {
  // The third value, true, marks a freeform tool, whose arguments come back as plain `input` text
  // instead of JSON.
  ToolNames tools = {{"exec", {"functions", "exec", true}}, {"apply_patch", {"", "apply_patch", true}}};
  // The two pieces of call_1 join to `{"input":"text(1);"}`, and only the inner string is passed
  // on. The arguments of call_2 are not JSON at all and go through unchanged rather than being
  // lost.
  auto payloads = dumps({tool_delta(0, "call_1", "exec", "{\"input\":\"text(1)"), tool_delta(0, nullptr, nullptr, ";\"}"),
                         tool_delta(1, "call_2", "apply_patch", "*** not json"), chunk(json::object(), "tool_calls")});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads, tools);
  EXPECT_EQ(t.done_items(),
            (std::vector<json>{{{"type", "custom_tool_call"}, {"id", "ctc_2"}, {"call_id", "call_1"}, {"name", "exec"},
                                {"input", "text(1);"}, {"status", "completed"}},
                               {{"type", "custom_tool_call"}, {"id", "ctc_3"}, {"call_id", "call_2"}, {"name", "apply_patch"},
                                {"input", "*** not json"}, {"status", "completed"}}}));
}

TEST(StreamTranslator, CallWithoutIdOrArgumentsGetsUsableOnes) {
  // Both `id` and `arguments` are missing here, not merely empty, and finish_reason comes in the
  // same chunk as the call.
  json call = {{"index", 0}, {"type", "function"}, {"function", {{"name", "f"}}}};
  auto payloads = dumps({chunk({{"tool_calls", {call}}}, "tool_calls")});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads, {{"f", {"", "f", false}}});
  ASSERT_EQ(t.done_items().size(), 1u);
  json item = t.done_items()[0];
  // Missing arguments become an empty object, so that whoever parses them still finds valid JSON.
  EXPECT_EQ(item["arguments"], "{}");
  std::string call_id = item["call_id"];
  EXPECT_EQ(call_id.size(), 9u);
  // An id in the style of counting_ids, such as `call_2`, would fail because of its underscore.
  // The cast matters because isalnum is undefined for negative char values.
  EXPECT_TRUE(std::ranges::all_of(call_id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
}


// Recorded shapes: a name that comes after the first fragment, and fragments that carry neither
// index nor id (they continue the call being streamed).
TEST(StreamTranslator, ToolCallFragmentsFromRecordedStreams) {
  ToolNames tools = {{"exec_command", {"", "exec_command", false}}, {"clock__sleep", {"clock", "sleep", false}}};
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<json> calls;  // call_id, name, arguments of each finished call
  };
  // How a fragment finds its call: a new id starts a call even when the index is repeated, as with
  // call_x and call_y both at 0, and a fragment without an id continues the one being streamed.
  // Arguments that arrive before the name are held: `{"cmd":` waits until exec_command is known,
  // then `"ls"}` follows. A call that never gets a name is still finished, with an empty one.
  const Case cases[] = {
      {"name after the first fragment",
       {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"arguments":""}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"name":"exec_command"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
       {{"call_1", "exec_command", "{\"cmd\":\"ls\"}"}}},
      {"no index, no id after the first fragment",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"call_a","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":":\"pwd\"}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"call_b","type":"function","function":{"name":"clock__sleep","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"},
       {{"call_a", "exec_command", "{\"cmd\":\"pwd\"}"}, {"call_b", "sleep", "{}"}}},
      {"every call numbered 0, told apart by id",
       {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_x","function":{"name":"exec_command","arguments":"{\"cmd\":\"a\"}"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_y","function":{"name":"exec_command","arguments":"{\"cmd\":"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"b\"}"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
       {{"call_x", "exec_command", "{\"cmd\":\"a\"}"}, {"call_y", "exec_command", "{\"cmd\":\"b\"}"}}},
      {"a name that never comes",
       {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_n","function":{"arguments":"{}"}}]}}]})", "[DONE]"},
       {{"call_n", "", "{}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Translation t = translate(c.chunks, tools);
    EXPECT_EQ(t.last()["type"], "response.completed");
    std::vector<json> calls;
    // Both maps are keyed by output_index, which ties the added, delta and done events of one item
    // together even if the events of several calls are mixed.
    std::map<int64_t, std::string> added_names;
    std::map<int64_t, std::string> streamed;
    for (const json& e : t.events) {
      if (e["type"] == "response.output_item.added" && e["item"]["type"] == "function_call") {
        added_names[e["output_index"]] = e["item"]["name"];
        EXPECT_EQ(streamed.count(e["output_index"]), 0u) << "arguments streamed before the item was added";
      }
      if (e["type"] == "response.function_call_arguments.delta") streamed[e["output_index"]] += e["delta"];
      if (e["type"] == "response.output_item.done") {
        const json& item = e["item"];
        calls.push_back({item["call_id"], item["name"], item["arguments"]});
        // The item Codex saw announced is the one it records, and the streamed arguments add up.
        EXPECT_EQ(added_names[e["output_index"]], item["name"]);
        // `{}` may have been filled in for a call that sent no arguments, and then there is no
        // delta to compare. If anything was streamed for the item, the pieces must add up to the
        // final arguments even when these are `{}`.
        if (item["arguments"] != "{}" || streamed.count(e["output_index"])) {
          EXPECT_EQ(streamed[e["output_index"]], item["arguments"]);
        }
      }
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// OpenRouter streams structured reasoning beside the text; it rides to the next request in the
// reasoning item's encrypted_content.
TEST(StreamTranslator, ReasoningDetailsRideInEncryptedContent) {
  // Fragments of a detail with the same index are merged: the texts join to "Thinking.", the
  // format stays from the first, and the signature is taken from the third, which has no text at
  // all. The fifth payload brings details and a tool call in one chunk, after the message has
  // begun, so those details need a reasoning item of their own.
  auto payloads = std::vector<std::string>{
      R"({"choices":[{"index":0,"delta":{"reasoning":"Think","reasoning_details":[{"type":"reasoning.text","text":"Think","format":"anthropic-claude-v1","index":0}]}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning":"ing.","reasoning_details":[{"type":"reasoning.text","text":"ing.","index":0}]}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","signature":"sig==","index":0}]}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"Done."}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.encrypted","data":"opaque","index":1}],"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      "[DONE]"};
  Translation t = translate(payloads, {{"f", {"", "f", false}}});
  std::vector<json> items = t.done_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["type"], "reasoning");
  EXPECT_EQ(items[0]["content"][0]["text"], "Thinking.");
  // encrypted_content is a string holding JSON. Parsing it before comparing leaves the order of
  // keys out of the check.
  EXPECT_EQ(json::parse(items[0]["encrypted_content"].get<std::string>()),
            json::parse(R"([{"type":"reasoning.text","text":"Thinking.","format":"anthropic-claude-v1","signature":"sig==","index":0}])"));
  EXPECT_EQ(items[1]["type"], "message");
  // Details that came with the call go before it, so they reach the assistant message that holds it.
  EXPECT_EQ(items[2]["type"], "reasoning");
  // No reasoning text came with these details, so the item has empty content and exists only to
  // carry them.
  EXPECT_EQ(items[2]["content"], json::array());
  EXPECT_EQ(json::parse(items[2]["encrypted_content"].get<std::string>()),
            json::parse(R"([{"type":"reasoning.encrypted","data":"opaque","index":1}])"));
  EXPECT_EQ(items[3]["type"], "function_call");
  // Plain reasoning text without structured details must not produce the field.
  EXPECT_FALSE(translate({chunk({{"reasoning_content", "x"}}, "stop").dump(), "[DONE]"}).done_items()[0].contains("encrypted_content"));
}

// Deltas are written around the text rather than built as JSON: the bytes must still be what
// serialising the event writes, for text that needs escaping too.
TEST(StreamTranslator, DeltaEventsAreTheSerialisedEvent) {
  ToolNames tools = {{"f", {"", "f", false}}};
  // The texts cover a quote, a backslash, control characters, characters of two, three and four
  // UTF-8 bytes, and DEL. The tool arguments contain a backslash escape as text, whose backslash
  // and quotes must be escaped again inside the event.
  auto payloads = dumps({chunk({{"reasoning_content", "quote \" back\\slash \x01 tab\t"}}),
                         chunk({{"content", "new\nline \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 </script> \x7f"}}),
                         tool_delta(0, "c", "f", "{\"a\":\"\\u0000\"}")});
  payloads.push_back("[DONE]");
  std::string body;
  for (const std::string& p : payloads) body += "data: " + p + "\n\n";
  StreamTranslator translator(tools, counting_ids());
  SseReader reader;
  std::string sse;
  translator.start(sse);
  reader.feed(body, [&](std::string_view data) { translator.on_data(data, sse); });
  size_t deltas = 0;
  for (std::string_view rest = sse; !rest.empty();) {
    size_t end = rest.find("\n\n");
    ASSERT_NE(end, std::string_view::npos);
    // The view keeps the blank line that ends the frame, because sse_frame writes it too and the
    // comparison is byte for byte.
    std::string_view frame = rest.substr(0, end + 2);
    rest.remove_prefix(end + 2);
    json event = json::parse(frame.substr(frame.find("\ndata: ") + 7));
    if (std::string(event["type"]).ends_with(".delta")) ++deltas;
    // Parsing the frame and serialising it again must give back the same bytes. This holds for all
    // frames of the stream, not only for the deltas.
    EXPECT_EQ(frame, oracle::sse_frame(event));
  }
  // One delta each for reasoning, content and arguments. Without this count the loop would also
  // pass if no delta had been written.
  EXPECT_EQ(deltas, 3u);
}

// An upstream that ignores `stream: true` and answers with one completion document.
TEST(StreamTranslator, WholeDocumentReadsAsAStream) {
  ToolNames tools = {{"exec_command", {"", "exec_command", false}}};
  json document = json::parse(R"({"id":"c","object":"chat.completion","choices":[{"index":0,"finish_reason":"tool_calls",
    "message":{"role":"assistant","reasoning_content":"Look first.","content":"Listing.","tool_calls":[
      {"id":"call_a","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}},
      {"id":"call_b","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"pwd\"}"}}]}}],
    "usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})");
  Translation t = translate_document(document, tools);
  // The items follow the order of a stream, reasoning, message, then the calls as listed, even
  // though the document holds them all in one message object.
  std::vector<json> items = t.done_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["content"][0]["text"], "Look first.");
  EXPECT_EQ(items[1]["content"][0]["text"], "Listing.");
  EXPECT_EQ(items[2]["call_id"], "call_a");
  EXPECT_EQ(items[2]["arguments"], "{\"cmd\":\"ls\"}");
  EXPECT_EQ(items[3]["call_id"], "call_b");
  EXPECT_EQ(t.last()["type"], "response.completed");
  EXPECT_EQ(t.last()["response"]["usage"]["total_tokens"], 10);

  Translation failed = translate_document(json::parse(R"({"error":{"message":"Model Not Exist","code":"invalid_model"}})"));
  EXPECT_EQ(failed.last()["type"], "response.failed");
  EXPECT_EQ(failed.outcome.error_message, "upstream error: Model Not Exist");

  // Valid JSON that is not an object must also end in response.failed, not in an exception or a
  // response without a terminal event.
  Translation junk = translate_document(json::array({1, 2}));
  EXPECT_EQ(junk.last()["type"], "response.failed");
  EXPECT_EQ(junk.outcome.error_code, "server_error");
}

// How each way of ending a stream reaches Codex.
TEST(StreamTranslator, Endings) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::string terminal;
    std::string code;
    std::string message;
    // 0 where the message is left open by a failure, 1 where the ending closes it and its text is
    // kept.
    size_t done_items;
  };
  const std::string text = chunk({{"content", "partial"}}).dump();
  // finish_reason decides the status, and `[DONE]` only confirms the end: with "stop" a cut body
  // still completes, and with `[DONE]` a missing finish_reason does too. Only when both are
  // missing is the stream taken as broken. The upstream's own error code "x" is not passed on; the
  // code is server_error and just the message survives.
  const Case cases[] = {
      {"error chunk mid-stream", {text, R"({"error":{"message":"overloaded","code":"x"}})"}, "response.failed", "server_error",
       "upstream error: overloaded", 0},
      {"cut without [DONE] or finish_reason", {text}, "response.failed", "server_error",
       "upstream stream ended before completion", 0},
      {"cut after finish_reason", {text, chunk(json::object(), "stop").dump()}, "response.completed", "", "", 1},
      {"length", {text, chunk(json::object(), "length").dump(), "[DONE]"}, "response.incomplete", "max_output_tokens", "", 1},
      {"content filter", {text, chunk(json::object(), "content_filter").dump(), "[DONE]"}, "response.failed",
       "invalid_prompt", "upstream content filter stopped the response", 0},
      {"missing finish_reason at [DONE]", {text, "[DONE]"}, "response.completed", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Translation t = translate(c.payloads);
    // The terminal event must also be the last one, although translate calls on_end after the
    // stream has already failed or completed.
    EXPECT_EQ(t.last()["type"], c.terminal);
    EXPECT_EQ(t.outcome.error_code, c.code);
    EXPECT_EQ(t.outcome.error_message, c.message);
    EXPECT_EQ(t.done_items().size(), c.done_items);
    if (c.terminal == "response.failed") {
      EXPECT_EQ(t.last()["response"]["error"], (json{{"code", c.code}, {"message", c.message}}));
    }
    if (c.terminal == "response.incomplete") {
      EXPECT_EQ(t.last()["response"]["incomplete_details"], (json{{"reason", "max_output_tokens"}}));
      EXPECT_EQ(t.done_items()[0]["content"][0]["text"], "partial");
    }
  }
}

TEST(StreamTranslator, LengthDropsCallsWithCutArguments) {
  // The arguments stop in the middle of a string, so they are not valid JSON. Finishing the call
  // would hand Codex half a command; it is dropped and the response only reports that it is
  // incomplete.
  auto payloads = dumps({tool_delta(0, "c1", "f", "{\"cmd\": \"rm -"), chunk(json::object(), "length")});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads, {{"f", {"", "f", false}}});
  EXPECT_EQ(t.last()["type"], "response.incomplete");
  EXPECT_TRUE(t.done_items().empty());
}

TEST(StreamTranslator, UsageFromEachHostsFieldNames) {
  struct Case {
    const char* host;
    json chunk;
    Usage expected;
  };
  // Expected values are in the order input, cached, output, reasoning, total. A missing total is
  // the sum of input and output: 100 + 7 = 107. When both cache fields are present they are not
  // added: 64 and 64 give 64, and 0 and 64 give 64 as well. An unusable count becomes 0 before the
  // sum is made, so the last case totals 0 + 1 = 1.
  const Case cases[] = {
      {"openai", json::parse(R"({"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":40,"total_tokens":1240,
         "prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":12}}})"),
       {1200, 1024, 40, 12, 1240}},
      {"deepseek", json::parse(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,"prompt_cache_hit_tokens":64}})"),
       {100, 64, 7, 0, 107}},
      {"deepseek, both fields", json::parse(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,
         "prompt_tokens_details":{"cached_tokens":64},"prompt_cache_hit_tokens":64,"prompt_cache_miss_tokens":36}})"),
       {100, 64, 7, 0, 107}},
      {"a gateway that fills only deepseek's field", json::parse(R"({"choices":[],"usage":{"prompt_tokens":100,
         "completion_tokens":7,"prompt_tokens_details":{"cached_tokens":0},"prompt_cache_hit_tokens":64}})"),
       {100, 64, 7, 0, 107}},
      {"openrouter", json::parse(R"({"choices":[],"usage":{"prompt_tokens":5000,"completion_tokens":20,"total_tokens":5020,
         "prompt_tokens_details":{"cached_tokens":4800,"cache_write_tokens":200}}})"),
       {5000, 4800, 20, 0, 5020}},
      {"moonshot, inside the choice", json::parse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop",
         "usage":{"prompt_tokens":30,"completion_tokens":3,"total_tokens":33,"cached_tokens":20}}]})"),
       {30, 20, 3, 0, 33}},
      {"counts no int64 holds read as absent",
       json::parse(R"({"choices":[],"usage":{"prompt_tokens":1e300,"completion_tokens":18446744073709551615,
         "total_tokens":-1e300,"cached_tokens":-9.3e18}})"),
       {0, 0, 0, 0, 0}},
      {"a count past 2^53, where no request reaches, reads as absent",
       json::parse(R"({"choices":[],"usage":{"prompt_tokens":9223372036854775807,"completion_tokens":1}})"),
       {0, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The first chunk already says "stop", so the usage always arrives after the finish_reason,
    // even in the case that puts it inside a choice.
    Translation t = translate({chunk({{"content", "x"}}, "stop").dump(), c.chunk.dump(), "[DONE]"});
    EXPECT_EQ(t.last()["response"]["usage"], oracle::usage_json(c.expected));
  }
}

// DashScope and others put `"usage":null` or an empty object on every chunk; only counts count, and
// a stream that never sends them reports none rather than zeros.
TEST(StreamTranslator, UsageWithoutCountsIsMissingNotZero) {
  json counted = json::parse(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})");
  json empty = json::parse(R"({"choices":[],"usage":{}})");
  json null_usage = chunk({{"content", "x"}});
  null_usage["usage"] = nullptr;

  // Null and empty usage objects are both seen here, and neither may set the usage, in the outcome
  // of the run or in the final response.
  Translation without = translate({null_usage.dump(), empty.dump(), chunk(json::object(), "stop").dump(), "[DONE]"});
  EXPECT_EQ(without.last()["type"], "response.completed");
  EXPECT_FALSE(without.usage.has_value());
  EXPECT_FALSE(without.last()["response"].contains("usage"));

  // The empty object comes after the real counts and must not wipe them out.
  Translation later_empty = translate({null_usage.dump(), chunk(json::object(), "stop").dump(), counted.dump(), empty.dump(), "[DONE]"});
  ASSERT_TRUE(later_empty.usage.has_value());
  EXPECT_EQ(later_empty.last()["response"]["usage"], oracle::usage_json({10, 0, 2, 0, 12}));
}

}  // namespace stream_translator_test
}  // namespace brellix
