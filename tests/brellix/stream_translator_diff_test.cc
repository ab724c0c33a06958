// The translator that writes each event's text directly, held to the one that built every event as a
// JSON tree (the oracle): over the fuzz corpus's upstream streams, hand-written streams that reach
// every event kind and ending, whole-document answers, and byte-level mutations of all of them, both
// send the same bytes.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "stream_translator.h"
#include "stream_translator_oracle.h"

namespace brellix {
namespace stream_translator_diff_test {

const ToolNames tools = {{"shell", {"", "shell", false}},
                         {"apply_patch", {"", "apply_patch", true}},
                         {"mcp__files__read", {"mcp__files__", "read", false}},
                         {"functions__f", {"functions", "f", false}}};

IdMaker counting_ids() {
  auto next = std::make_shared<int>(0);
  return [next](std::string_view prefix) { return fmt::format("{}_{}", prefix, ++*next); };
}

// Call ids made up for upstreams that send none are random on both sides: each 9-character id after
// "call_id", in an event or in a string escaped inside one, is masked. A scan rather than std::regex,
// which took most of this test's time unoptimised.
std::string without_made_up_call_ids(std::string sse) {
  auto past_quote = [&sse](size_t at) {  // past a `"` or `\"` at `at`, or npos
    if (at < sse.size() && sse[at] == '\\') ++at;
    return at < sse.size() && sse[at] == '"' ? at + 1 : std::string::npos;
  };
  for (size_t key = sse.find("call_id"); key != std::string::npos; key = sse.find("call_id", key + 1)) {
    size_t colon = past_quote(key + 7);
    if (colon >= sse.size() || sse[colon] != ':') continue;
    size_t id = past_quote(colon + 1);
    if (id == std::string::npos || id + 9 > sse.size()) continue;
    bool alphanumeric = std::all_of(sse.begin() + id, sse.begin() + id + 9,
                                    [](unsigned char c) { return std::isalnum(c) != 0; });
    if (alphanumeric && past_quote(id + 9) != std::string::npos) sse.replace(id, 9, "#########");
  }
  return sse;
}

// What each side sends for `body`, read `step` bytes at a time, with a keep-alive after the first
// read; a document answer goes whole to `on_document` instead.
template <class Translator>
std::string translate(std::string_view body, size_t step, bool document) {
  Translator translator(tools, counting_ids());
  std::string sse;
  translator.start(sse);
  if (document) {
    translator.on_document(body, sse);
  } else {
    SseReader reader;
    auto on_data = [&](std::string_view payload) { translator.on_data(payload, sse); };
    for (size_t at = 0; at < body.size(); at += step) {
      reader.feed(body.substr(at, step), on_data);
      if (at == 0) translator.keepalive(sse);
    }
    reader.finish(on_data);
  }
  translator.on_end(sse);
  translator.fail("server_error", "after the end \x01 \xC3", sse);
  return without_made_up_call_ids(sse);
}

void expect_same(std::string_view body, size_t step = 7) {
  for (bool document : {false, true}) {
    std::string written = translate<StreamTranslator>(body, step, document);
    std::string expected = translate<oracle::StreamTranslator>(body, step, document);
    if (written == expected) continue;
    size_t at = std::ranges::mismatch(written, expected).in1 - written.begin();
    size_t from = expected.rfind("event: ", at);
    from = from == std::string::npos ? 0 : from;
    ADD_FAILURE() << (document ? "as a document" : "as a stream") << ", from byte " << at << "\nwritten: "
                  << written.substr(from, at - from + 200) << "\noracle:  " << expected.substr(from, at - from + 200);
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string stream_of(std::initializer_list<std::string_view> payloads) {
  std::string body;
  for (std::string_view payload : payloads) body += "data: " + std::string(payload) + "\n\n";
  return body;
}

// Streams that reach what the corpus may not: every ending, reasoning in each host's form, calls
// with and without ids, names that come late, namespaces, usage in the choice, strings to escape.
const std::string hand_written[] = {
    stream_of({R"({"choices":[{"delta":{"reasoning_content":"think \"hard\"\n"}}]})",
               R"({"choices":[{"delta":{"content":"a\u0000b\t\u00e9\ud83d\ude00"}}]})",
               R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,)"
               R"("total_tokens":15,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}}})",
               "[DONE]"}),
    stream_of({R"({"choices":[{"delta":{"reasoning":"r1"}}]})",
               R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","index":0,"text":"a","signature":null}]}}]})",
               R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","index":0,"text":"b","signature":"s"}]}}]})",
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]}}]})",
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"shell","arguments":":1}"}}]}}]})",
               R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c2","function":{"name":"apply_patch","arguments":"{\"input\":\"*** x\\n\"}"}}]}}]})",
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c3","function":{"name":"mcp__files__read","arguments":""}}]}}]})",
               R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"functions__f"}}]}}]})",
               R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"unknown tool","arguments":"not json"}}]}}]})",
               R"({"choices":[{"delta":{},"finish_reason":"tool_calls","usage":{"prompt_tokens":3,"completion_tokens":1}}]})",
               "[DONE]"}),
    stream_of({R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.encrypted","data":"x"}]}}]})",
               R"({"choices":[{"delta":{"content":"cut"}}]})",
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"shell","arguments":"{"}}]}}]})",
               R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":1,"completion_tokens":-5}})"}),
    stream_of({R"({"choices":[{"delta":{"content":"x"}}]})", R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})"}),
    stream_of({R"({"choices":[{"delta":{},"finish_reason":"insufficient_system_resource"}]})"}),
    stream_of({R"({"error":{"message":"overloaded \"now\"","code":529}})"}),
    stream_of({R"({"choices":[{"delta":{"content":"no end"}}]})"}),
    stream_of({"not json", "[DONE]", R"({"choices":[{"delta":{"content":"after done"}}]})"}),
    R"({"choices":[{"message":{"content":"whole","reasoning_content":"r","tool_calls":[{"id":"d1","function":{"name":"shell",)"
    R"("arguments":"{}"}},{"function":{"name":"apply_patch","arguments":"{\"input\":\"p\"}"}}]},"finish_reason":"tool_calls"}],)"
    R"("usage":{"prompt_tokens":2,"completion_tokens":2,"total_tokens":4}})",
    "",
};

std::vector<std::string> corpus_streams() {
  std::vector<std::string> streams;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/event_stream")) {
    std::string bytes = read_file(entry.path());
    if (!bytes.empty()) streams.push_back(bytes.substr(1));
  }
  std::ranges::sort(streams);
  return streams;
}

TEST(StreamTranslatorDiff, CorpusAndHandWrittenStreamsSendTheSameBytes) {
  std::vector<std::string> streams = corpus_streams();
  ASSERT_GE(streams.size(), 9u);
  streams.insert(streams.end(), std::begin(hand_written), std::end(hand_written));
  for (const std::string& body : streams) {
    SCOPED_TRACE(body.substr(0, 200));
    for (size_t step : {size_t{1}, size_t{7}, body.size() + 1}) expect_same(body, step);
  }
}

TEST(StreamTranslatorDiff, MutatedStreamsSendTheSameBytes) {
  std::vector<std::string> seeds = corpus_streams();
  seeds.insert(seeds.end(), std::begin(hand_written), std::end(hand_written));
  std::erase_if(seeds, [](const std::string& s) { return s.empty(); });
  std::mt19937 engine(2026);
  const std::string_view bytes = "{}[]\",:\\0123456789.eE+-tfnaxu \n\x80\xC3\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string body = seeds[engine() % seeds.size()];
    for (int edits = 1 + static_cast<int>(engine() % 3); edits > 0 && !body.empty(); --edits) {
      size_t at = engine() % body.size();
      switch (engine() % 3) {
        case 0: body[at] = bytes[engine() % bytes.size()]; break;
        case 1: body.insert(at, 1, bytes[engine() % bytes.size()]); break;
        default: body.erase(at, 1 + engine() % 4);
      }
    }
    SCOPED_TRACE(::testing::PrintToString(body));
    expect_same(body, 1 + engine() % 64);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace stream_translator_diff_test
}  // namespace brellix
