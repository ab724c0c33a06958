/*
 * Drives the translator and its helpers with hand-built upstream answers and compares the
 * resulting events. Streaming tests go through translate, which frames the payloads, cuts the body
 * into small pieces and passes it through SseReader into StreamTranslator; translate_document
 * skips the reader. Both end in finish_translation, which parses the frames and checks event names
 * and sequence numbers for each test that uses them. Ids come from a counter, so expected items
 * can be written out in full. The last two tests call SseReader and failure_for_status directly.
 */
#include "stream_translator.h"

#include <gtest/gtest.h>

namespace brellix {
namespace {

// One counter serves every prefix, so a number shows when the id was made: the response takes
// resp_1 and the first item gets 2, as in msg_2 or rs_2. The shared_ptr keeps the count common to
// copies of the function.
IdMaker counting_ids() {
  auto next = std::make_shared<int>(0);
  return [next](std::string_view prefix) { return fmt::format("{}_{}", prefix, ++*next); };
}

// finish_reason is present but null unless given, as in chunks sent before the last one.
json chunk(json delta, const char* finish_reason = nullptr) {
  json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}};
  if (finish_reason) choice["finish_reason"] = finish_reason;
  return {{"id", "c"}, {"object", "chat.completion.chunk"}, {"choices", {choice}}};
}

// Pass null for id and name to build a continuation fragment, which is tied to its call by the
// index alone.
json tool_delta(int index, const char* id, const char* name, const char* arguments) {
  json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  if (id) call["id"] = id;
  if (name) {
    call["type"] = "function";
    call["function"]["name"] = name;
  }
  return chunk({{"tool_calls", {call}}});
}

struct Translation {
  std::vector<json> events;
  Outcome outcome;
  std::optional<Usage> usage;

  // Lets a test compare the whole event order in one expectation.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e["type"]);
    return out;
  }
  // The items Codex records, in the order it receives them.
  std::vector<json> done_items() const {
    std::vector<json> out;
    for (const json& e : events) {
      if (e["type"] == "response.output_item.done") out.push_back(e["item"]);
    }
    return out;
  }
  // Needs at least one event; the helpers guarantee it by calling start before any input.
  const json& last() const { return events.back(); }
};

// The events of a server-sent-event body; each frame's event name must be its data's type.
std::vector<json> parse_frames(std::string_view sse) {
  std::vector<json> events;
  while (!sse.empty()) {
    size_t end = sse.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << "unterminated frame: " << sse;
    // EXPECT_NE records the failure but does not stop, so the break is needed to leave the loop on
    // a broken frame.
    if (end == std::string_view::npos) break;
    std::string_view frame = sse.substr(0, end);
    sse.remove_prefix(end + 2);
    size_t newline = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("event: ") && frame.substr(newline + 1).starts_with("data: ")) << frame;
    // The data begins after the newline and the six characters of "data: ". json::parse throws on
    // bad JSON, which fails the test.
    json event = json::parse(frame.substr(newline + 1 + 6));
    // "event: " is seven characters long, so the name runs from offset 7 up to the newline.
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
  // Numbers must equal positions, so a skipped, repeated or late-starting sequence number fails
  // here in whichever test caused it.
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
  // Seven bytes is shorter than the payload lines, so each one is split and must be joined again.
  // substr clips the last piece to what is left.
  for (size_t at = 0; at < body.size(); at += 7) reader.feed(std::string_view(body).substr(at, 7), feed);
  if (body_ends) {
    // The reader is flushed before on_end, because a last event still held there may contain the
    // finish reason that on_end looks for.
    reader.finish(feed);
    translator.on_end(sse);
  }
  return finish_translation(translator, sse);
}

Translation translate_document(const json& document, const ToolNames& tools = {}) {
  StreamTranslator translator(tools, counting_ids());
  std::string sse;
  translator.start(sse);
  // on_end is not called, so on_document has to produce the terminal event by itself.
  translator.on_document(document.dump(), sse);
  return finish_translation(translator, sse);
}

std::vector<std::string> dumps(std::initializer_list<json> chunks) {
  std::vector<std::string> out;
  for (const json& c : chunks) out.push_back(c.dump());
  return out;
}

// The usage chunk comes after the "stop" chunk and has no choices, so the counts appear in the
// final response only if finishing waits for "[DONE]".
TEST(StreamTranslator, TextAnswer) {
  // The empty content in the first chunk must open nothing; the item is announced when "PO"
  // arrives.
  auto payloads = dumps({chunk({{"role", "assistant"}, {"content", ""}}), chunk({{"content", "PO"}}),
                         chunk({{"content", "NG"}}, "stop"),
                         {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15},
                                                                 {"prompt_tokens_details", {{"cached_tokens", 2}}}}}}});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads);
  EXPECT_EQ(t.types(), (std::vector<std::string>{
                           "response.created", "response.output_item.added", "response.content_part.added",
                           "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                           "response.content_part.done", "response.output_item.done", "response.completed"}));
  // The item has the joined text, while the two deltas above carried "PO" and "NG" separately.
  json message = json::parse(R"({"type":"message","id":"msg_2","role":"assistant","status":"completed",
    "content":[{"type":"output_text","text":"PONG","annotations":[]}]})");
  EXPECT_EQ(t.done_items(), std::vector<json>{message});
  json response = json::parse(R"({"id":"resp_1","status":"completed","output":[],
    "usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":2},"output_tokens":5,
             "output_tokens_details":{"reasoning_tokens":0},"total_tokens":15}})");
  // The final response must repeat the finished message exactly.
  response["output"].push_back(message);
  EXPECT_EQ(t.last()["response"], response);
  EXPECT_EQ(t.outcome.status, "completed");
}

TEST(StreamTranslator, ReasoningThenTextBecomesTwoItems) {
  // Null content and empty reasoning in the first chunk create no item, so the reasoning item gets
  // the second id, rs_2.
  auto payloads = dumps({chunk({{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", ""}}),
                         chunk({{"reasoning_content", "The user wants "}}), chunk({{"reasoning_content", "a pong."}}),
                         chunk({{"content", "PONG"}}), chunk(json::object(), "stop")});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads);
  json reasoning = {{"type", "reasoning"}, {"id", "rs_2"}, {"summary", json::array()},
                    {"content", {{{"type", "reasoning_text"}, {"text", "The user wants a pong."}}}}};
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(t.done_items().size(), 2u);
  // The reasoning item must come first: it is closed when the first text arrives, before the
  // message is opened.
  EXPECT_EQ(t.done_items()[0], reasoning);
  EXPECT_EQ(t.done_items()[1]["content"][0]["text"], "PONG");
  std::vector<std::string> deltas;
  for (const json& e : t.events) {
    if (e["type"] == "response.reasoning_text.delta") deltas.push_back(e["delta"]);
  }
  // Deltas are forwarded piece by piece, not merged.
  EXPECT_EQ(deltas, (std::vector<std::string>{"The user wants ", "a pong."}));
  // When the upstream reports no usage, the field is left out rather than filled with zeros.
  EXPECT_FALSE(t.last()["response"].contains("usage"));
}

// The fragments of two calls alternate, and only the index links the later ones to their call.
// Call 0 is built from "", {"cmd": "ech and o hi"}, which join to {"cmd": "echo hi"}.
TEST(StreamTranslator, ParallelToolCallsWithFragmentedArguments) {
  // Keys are Chat-side names; the values hold namespace, tool name and whether the tool is
  // freeform.
  ToolNames tools = {{"exec_command", {"", "exec_command", false}}, {"clock__sleep", {"clock", "sleep", false}}};
  auto payloads = dumps({chunk({{"content", "Running both."}}),
                         tool_delta(0, "call_a", "exec_command", ""), tool_delta(1, "call_b", "clock__sleep", "{\"dur"),
                         tool_delta(0, nullptr, nullptr, "{\"cmd\": \"ech"), tool_delta(1, nullptr, nullptr, "ation_ms\":10}"),
                         tool_delta(0, nullptr, nullptr, "o hi\"}"), chunk(json::object(), "tool_calls")});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads, tools);
  std::vector<json> items = t.done_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["type"], "message");
  // Ids count on from resp_1 and msg_2, so the calls get fc_3 and fc_4 in the order they were
  // opened.
  EXPECT_EQ(items[1], (json{{"type", "function_call"}, {"id", "fc_3"}, {"call_id", "call_a"}, {"name", "exec_command"},
                            {"arguments", "{\"cmd\": \"echo hi\"}"}, {"status", "completed"}}));
  // The Chat name "clock__sleep" comes back split into name and namespace, while exec_command
  // above has no namespace field at all.
  EXPECT_EQ(items[2], (json{{"type", "function_call"}, {"id", "fc_4"}, {"call_id", "call_b"}, {"name", "sleep"},
                            {"namespace", "clock"}, {"arguments", "{\"duration_ms\":10}"}, {"status", "completed"}}));
  EXPECT_EQ(t.last()["type"], "response.completed");
  EXPECT_EQ(t.last()["response"]["output"].size(), 3u);
}

// The first call's JSON wrapper is split over two fragments and can be unwrapped only once both
// are joined. The second call's arguments are not JSON and must come through as raw text.
TEST(StreamTranslator, FreeformToolCallComesBackAsCustomToolCall) {
  // "functions" is a namespace that must not show in the result, so the first expected item has no
  // such field.
  ToolNames tools = {{"exec", {"functions", "exec", true}}, {"apply_patch", {"", "apply_patch", true}}};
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

// Without an id the call gets a generated one of nine letters or digits, and without arguments it
// gets "{}". The generated id is random, so only its length and alphabet are checked.
TEST(StreamTranslator, CallWithoutIdOrArgumentsGetsUsableOnes) {
  json call = {{"index", 0}, {"type", "function"}, {"function", {{"name", "f"}}}};
  auto payloads = dumps({chunk({{"tool_calls", {call}}}, "tool_calls")});
  payloads.push_back("[DONE]");
  Translation t = translate(payloads, {{"f", {"", "f", false}}});
  ASSERT_EQ(t.done_items().size(), 1u);
  json item = t.done_items()[0];
  EXPECT_EQ(item["arguments"], "{}");
  std::string call_id = item["call_id"];
  EXPECT_EQ(call_id.size(), 9u);
  // The cast is needed because std::isalnum is undefined for negative char values.
  EXPECT_TRUE(std::ranges::all_of(call_id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
}

// An upstream that ignores `stream: true` and answers with one completion document.
TEST(StreamTranslator, WholeDocumentReadsAsAStream) {
  ToolNames tools = {{"exec_command", {"", "exec_command", false}}};
  // The calls carry ids but no index, as in a complete message. The reasoning, the text and both
  // calls must become four separate items in that order.
  json document = json::parse(R"({"id":"c","object":"chat.completion","choices":[{"index":0,"finish_reason":"tool_calls",
    "message":{"role":"assistant","reasoning_content":"Look first.","content":"Listing.","tool_calls":[
      {"id":"call_a","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}},
      {"id":"call_b","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"pwd\"}"}}]}}],
    "usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})");
  Translation t = translate_document(document, tools);
  std::vector<json> items = t.done_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["content"][0]["text"], "Look first.");
  EXPECT_EQ(items[1]["content"][0]["text"], "Listing.");
  EXPECT_EQ(items[2]["call_id"], "call_a");
  EXPECT_EQ(items[2]["arguments"], "{\"cmd\":\"ls\"}");
  EXPECT_EQ(items[3]["call_id"], "call_b");
  EXPECT_EQ(t.last()["type"], "response.completed");
  EXPECT_EQ(t.last()["response"]["usage"]["total_tokens"], 10);

  // An error document with no choices must fail the response and carry the upstream's own message.
  Translation failed = translate_document(json::parse(R"({"error":{"message":"Model Not Exist","code":"invalid_model"}})"));
  EXPECT_EQ(failed.last()["type"], "response.failed");
  EXPECT_EQ(failed.outcome.error_message, "upstream error: Model Not Exist");

  // Valid JSON that is not an object must fail as well.
  Translation junk = translate_document(json::array({1, 2}));
  EXPECT_EQ(junk.last()["type"], "response.failed");
  EXPECT_EQ(junk.outcome.error_code, "server_error");
}

// How each way of ending a stream reaches Codex.
TEST(StreamTranslator, Endings) {
  // For a failed response the code and message are those of the error. For an incomplete one the
  // code holds the reason, and for a completed one both are empty.
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::string terminal;
    std::string code;
    std::string message;
    size_t done_items;
  };
  const std::string text = chunk({{"content", "partial"}}).dump();
  // A finish reason or "[DONE]" is enough on its own to complete the response; with neither, it
  // fails. Failures expect no finished items although text had arrived, because the open message
  // is left as it is. The length case still delivers its partial text.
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
    // Names the failing case in the test output, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    Translation t = translate(c.payloads);
    EXPECT_EQ(t.last()["type"], c.terminal);
    EXPECT_EQ(t.outcome.error_code, c.code);
    EXPECT_EQ(t.outcome.error_message, c.message);
    EXPECT_EQ(t.done_items().size(), c.done_items);
    if (c.terminal == "response.failed") {
      // The event sent to the client and the outcome kept for the log must agree.
      EXPECT_EQ(t.last()["response"]["error"], (json{{"code", c.code}, {"message", c.message}}));
    }
    if (c.terminal == "response.incomplete") {
      EXPECT_EQ(t.last()["response"]["incomplete_details"], (json{{"reason", "max_output_tokens"}}));
      EXPECT_EQ(t.done_items()[0]["content"][0]["text"], "partial");
    }
  }
}

// The call is cut in the middle of a string. It was announced when it opened, but it must never be
// reported as done, or the client could run a broken command.
TEST(StreamTranslator, LengthDropsCallsWithCutArguments) {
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
  // Expected values are listed as input, cached, output, reasoning and total. The second case
  // sends no total, so 100 + 7 = 107 is computed. In the fourth, each number lies outside int64,
  // including -9.3e18, just below the minimum of about -9.22e18. The last caps 9223372036854775807
  // + 1 at the maximum.
  const Case cases[] = {
      {"openai", json::parse(R"({"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":40,"total_tokens":1240,
         "prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":12}}})"),
       {1200, 1024, 40, 12, 1240}},
      {"deepseek", json::parse(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,"prompt_cache_hit_tokens":64}})"),
       {100, 64, 7, 0, 107}},
      {"moonshot, inside the choice", json::parse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop",
         "usage":{"prompt_tokens":30,"completion_tokens":3,"total_tokens":33,"cached_tokens":20}}]})"),
       {30, 20, 3, 0, 33}},
      {"counts no int64 holds read as absent",
       json::parse(R"({"choices":[],"usage":{"prompt_tokens":1e300,"completion_tokens":18446744073709551615,
         "total_tokens":-1e300,"cached_tokens":-9.3e18}})"),
       {0, 0, 0, 0, 0}},
      {"a sum past int64 stops at its largest value",
       json::parse(R"({"choices":[],"usage":{"prompt_tokens":9223372036854775807,"completion_tokens":1}})"),
       {INT64_MAX, 0, 1, 0, INT64_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The usage chunk follows one that already carries "stop", so the test also shows that usage
    // is accepted after the finish reason. "[DONE]" then closes the response.
    Translation t = translate({chunk({{"content", "x"}}, "stop").dump(), c.chunk.dump(), "[DONE]"});
    EXPECT_EQ(t.last()["response"]["usage"], usage_json(c.expected));
  }
}

// The pieces break inside a JSON value and just before the newline that ends an event. They also
// mix CRLF with LF and leave out the space after one "data:".
TEST(SseReader, JoinsDataAcrossReadsAndSkipsComments) {
  SseReader reader;
  std::vector<std::string> seen;
  auto on_data = [&](std::string_view data) { seen.emplace_back(data); };
  for (std::string_view piece : {": keepalive\r\n\r\ndata: {\"a\"", ":1}\r\n\r\nevent: x\ndata:line1\ndata: line2\n", "\ndata: [DONE]"}) {
    reader.feed(piece, on_data);
  }
  // The last piece has no newline, so "[DONE]" is delivered only by this call.
  reader.finish(on_data);
  // Three events remain: the comment and the event name leave no trace, and the two data lines of
  // the second event are joined by a newline.
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":1}", "line1\nline2", "[DONE]"}));
}

// Each body has a different error shape: a message inside "error", "error" as a plain string, a
// "detail" array, HTML and nothing at all. The two 400 cases differ only in wording, which is what
// selects their code.
TEST(FailureForStatus, MapsUpstreamStatusesToCodexCodes) {
  struct Case {
    long status;
    std::string body;
    std::string retry_after;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {400, R"({"error":{"message":"bad tool schema"}})", "", "invalid_prompt", "upstream 400: bad tool schema"},
      {400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})", "", "context_length_exceeded",
       "upstream 400: This model's maximum context length is 8192 tokens"},
      {422, R"({"detail":[{"msg":"extra_forbidden"}]})", "", "invalid_prompt", R"(upstream 422: [{"msg":"extra_forbidden"}])"},
      {401, R"({"error":"Invalid API key"})", "", "invalid_prompt", "upstream 401: Invalid API key"},
      {402, R"({"error":{"message":"Insufficient Balance"}})", "", "invalid_prompt", "upstream 402: Insufficient Balance"},
      {429, R"({"error":{"message":"slow down"}})", "7", "rate_limit_exceeded", "upstream 429: slow down (try again in 7s)"},
      {500, "<html>oops</html>\n", "", "server_error", "upstream 500: <html>oops</html>"},
      {503, "", "", "server_error", "upstream 503: (empty body)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The 429 case gives a wait of "7", which must appear in the message as "7s". The HTML body
    // must lose its trailing newline, and the empty body must be named as such.
    Failure f = failure_for_status(c.status, c.body, c.retry_after);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.message, c.message);
  }
}

}  // namespace
}  // namespace brellix
