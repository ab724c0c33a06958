// The mapper that writes the Chat body straight from the parsed request, held to the tree-building
// mapping it replaced (the oracle): over the fuzz corpus, Codex requests (recorded from the pinned
// Codex against a stand-in Responses server: a first turn and the turn after a tool call), hand-written
// requests that probe the parser's edges, and byte-level mutations of all of them, under every quirk
// set, both refuse the same bodies with the same message or give JSON-equal Chat bodies and the
// same tool names.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "request_mapping.h"
#include "request_mapping_oracle.h"

namespace brellix {
namespace request_mapping_diff_test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Requests from the fuzz corpus (whose first byte picks an upstream) and the recorded Codex ones.
std::vector<std::pair<std::string, std::string>> recorded_requests() {
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/request_mapping")) {
    std::string bytes = read_file(entry.path());
    if (!bytes.empty()) requests.emplace_back(entry.path().filename().string(), bytes.substr(1));
  }
  for (const auto& entry : std::filesystem::directory_iterator(CODEX_REQUESTS_DIR)) {
    requests.emplace_back(entry.path().filename().string(), read_file(entry.path()));
  }
  std::ranges::sort(requests);
  return requests;
}

// Bodies at the edges of what a JSON reader accepts, and of what the mapping reads.
const std::pair<const char*, std::string> edge_cases[] = {
    {"byte-order mark", "\xEF\xBB\xBF{\"model\":\"m\",\"input\":\"hi\"}"},
    {"integer past 64 bits", R"({"model":"m","input":"hi","max_output_tokens":123456789012345678901234567890})"},
    {"double past range", R"({"model":"m","input":"hi","temperature":1e400})"},
    {"unsigned 64-bit", R"({"model":"m","input":"hi","max_output_tokens":18446744073709551615})"},
    {"negative zero", R"({"model":"m","input":"hi","temperature":-0.0,"top_p":-0})"},
    {"repeated members",
     R"({"model":"a","model":"m","input":"x","input":[{"type":"message","role":"user","role":"assistant","content":"t"}],)"
     R"("tools":[{"type":"function","name":"f","parameters":{"encrypted":"s","encrypted":true,"type":"object","type":"string"}},)"
     R"({"type":"function","name":"g","parameters":{"encrypted":true,"encrypted":"kept"}}]})"},
    {"escapes", R"({"model":"m\u0031","input":"a\"b\\c\/d\u00e9\ud83d\ude00\u0000\n"})"},
    {"lone surrogate", R"({"model":"m","input":"\ud800"})"},
    {"bad escape", R"({"model":"m","input":"\x"})"},
    {"invalid UTF-8", "{\"model\":\"m\",\"input\":\"\xC3\x28\"}"},
    {"invalid UTF-8 outside strings", "{\"model\":\"m\",\"input\":\"hi\"}\xFF"},
    {"trailing text", R"({"model":"m","input":"hi"} x)"},
    {"two documents", R"({"model":"m","input":"hi"}{})"},
    {"not an object", R"(["model","m"])"},
    {"a number", "5"},
    {"empty", ""},
    {"comment", R"({"model":"m",/*c*/"input":"hi"})"},
    {"deep within the limit", R"({"model":"m","input":"hi","x":)" + std::string(254, '[') + std::string(254, ']') + "}"},
    {"deep past the limit", R"({"model":"m","input":"hi","x":)" + std::string(256, '[') + std::string(256, ']') + "}"},
    {"output object and numbers",
     R"({"model":"m","input":[{"type":"function_call","call_id":"c","name":"f","arguments":""},)"
     R"({"type":"function_call_output","call_id":"c","output":{"b":1.50,"a":[1e2,-3,18446744073709551615,true,null],"a":2}}]})"},
    {"custom tool and namespace",
     R"({"model":"m","input":[{"type":"custom_tool_call","call_id":"c","name":"apply_patch","input":"*** Begin\n\u0001"}],)"
     R"("tools":[{"type":"custom","name":"apply_patch","description":"d","format":{"type":"grammar","syntax":"lark","definition":"start: x"}},)"
     R"({"type":"namespace","name":"mcp","tools":[{"type":"function","name":"read file","parameters":{"properties":{"p":{"encrypted":true}}}}]},)"
     R"({"type":"web_search"},{"type":"function"}],"tool_choice":"required","parallel_tool_calls":false})"},
    {"gemini schema",
     R"({"model":"google/gemini-2.5-pro","input":"hi","text":{"format":{"type":"json_schema","name":"n","strict":true,)"
     R"("schema":{"type":"integer","exclusiveMinimum":3,"const":"x","$schema":"s","encrypted":true}}},)"
     R"("tools":[{"type":"function","name":"f","parameters":{"type":"object","properties":{"n":{"type":"integer","exclusiveMaximum":9},)"
     R"("r":{"$ref":"#/x","description":"d"}},"prefixItems":[1]}}]})"},
};

std::vector<std::string> model_variants(const std::string& body) {
  std::vector<std::string> bodies = {body};
  json tree = parse_json(body);
  if (tree.is_object()) {
    // Model words refine the quirks: Gemini's schemas, a router's cache breakpoints.
    for (const char* model : {"google/gemini-2.5-pro", "anthropic/claude-sonnet-4"}) {
      tree["model"] = model;
      bodies.push_back(dump(tree));
    }
  }
  return bodies;
}

// One mapper for every case, as a worker keeps one: what it held for one body must not leak into
// the next.
RequestMapper& shared_mapper() {
  static RequestMapper mapper;
  return mapper;
}

void expect_same(const std::string& body, const HostQuirks& quirks) {
  SCOPED_TRACE("quirks " + quirks.name);
  RequestReading reading = shared_mapper().map(body, quirks);
  json tree = parse_json(body);
  if (tree.is_discarded() || !tree.is_object()) {
    EXPECT_FALSE(reading.is_object);
    return;
  }
  ASSERT_TRUE(reading.is_object);
  EXPECT_EQ(reading.model, string_or_empty(tree, "model"));
  auto expected = oracle::map_request(tree, quirks);
  if (!expected) {
    ASSERT_FALSE(reading.body) << *reading.body;
    EXPECT_EQ(reading.body.error().message(), expected.error().message());
    return;
  }
  ASSERT_TRUE(reading.body) << reading.body.error().message();
  json actual = json::parse(*reading.body, nullptr, false);
  ASSERT_FALSE(actual.is_discarded()) << *reading.body;
  EXPECT_EQ(actual, expected->body) << "written: " << *reading.body << "\noracle: " << dump(expected->body);
  EXPECT_EQ(reading.tools, expected->tools);
  EXPECT_EQ(reading.dropped_tools, expected->dropped_tools);
}

void expect_same_for_every_quirk_set(const std::string& body) {
  for (const std::string& name : quirk_set_names()) expect_same(body, *quirks_named(name));
}

TEST(RequestMappingDiff, RecordedRequestsMapAsBefore) {
  auto requests = recorded_requests();
  ASSERT_GE(requests.size(), 16u);
  for (const auto& [name, body] : requests) {
    SCOPED_TRACE(name);
    for (const std::string& variant : model_variants(body)) expect_same_for_every_quirk_set(variant);
  }
}

TEST(RequestMappingDiff, EdgesOfTheParserMapAsBefore) {
  for (const auto& [name, body] : edge_cases) {
    SCOPED_TRACE(name);
    for (const std::string& variant : model_variants(body)) expect_same_for_every_quirk_set(variant);
  }
}

// Mutations that break the JSON or change a value somewhere: both sides agree on every one.
TEST(RequestMappingDiff, MutatedRequestsMapAsBefore) {
  std::vector<std::string> seeds;
  for (const auto& [name, body] : recorded_requests()) seeds.push_back(body);
  for (const auto& [name, body] : edge_cases) seeds.push_back(body);
  std::mt19937 engine(2026);
  const std::string_view bytes = "{}[]\",:\\0123456789.eE+-tfnaxu \x80\xC3\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string body = seeds[engine() % seeds.size()];
    if (body.empty()) continue;
    for (int edits = 1 + static_cast<int>(engine() % 3); edits > 0; --edits) {
      size_t at = engine() % body.size();
      switch (engine() % 3) {
        case 0: body[at] = bytes[engine() % bytes.size()]; break;
        case 1: body.insert(at, 1, bytes[engine() % bytes.size()]); break;
        default: body.erase(at, 1 + engine() % 4);
      }
      if (body.empty()) break;
    }
    SCOPED_TRACE(::testing::PrintToString(body));
    expect_same(body, *quirks_named(quirk_set_names()[engine() % quirk_set_names().size()]));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace request_mapping_diff_test
}  // namespace brellix
