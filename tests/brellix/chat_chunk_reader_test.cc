#include "chat_chunk_reader.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sse_reader.h"

namespace brellix {
namespace chat_chunk_reader_test {

// What reading the chunk as a whole tree gives, member by member: the reader must agree with it.
ChatChunk from_tree(const json& chunk) {
  ChatChunk out;
  const json* error = member(chunk, "error");
  out.error = error != nullptr && !error->is_null();
  if (const json* usage = object_member(chunk, "usage")) out.usage = *usage;
  const json* choices = array_member(chunk, "choices");
  if (choices == nullptr || choices->empty()) return out;
  const json& choice = choices->front();
  if (const json* usage = object_member(choice, "usage")) out.choice_usage = *usage;
  out.finish_reason = string_or_empty(choice, "finish_reason");
  if (const json* delta = object_member(choice, "delta")) {
    out.content = string_or_empty(*delta, "content");
    out.reasoning_content = string_or_empty(*delta, "reasoning_content");
    out.reasoning = string_or_empty(*delta, "reasoning");
    if (const json* details = array_member(*delta, "reasoning_details")) {
      for (const json& d : *details) out.reasoning_details.push_back(d);
    }
    if (const json* calls = array_member(*delta, "tool_calls")) {
      for (const json& call : *calls) {
        if (!call.is_object()) continue;
        ToolCallFragment f;
        f.index = integer_member(call, "index");
        f.id = string_or_empty(call, "id");
        if (const json* function = object_member(call, "function")) {
          f.name = string_or_empty(*function, "name");
          f.arguments = string_or_empty(*function, "arguments");
        }
        out.tool_calls.push_back(std::move(f));
      }
    }
  }
  return out;
}

void expect_same(const ChatChunk& a, const ChatChunk& b) {
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.usage, b.usage);
  EXPECT_EQ(a.choice_usage, b.choice_usage);
  EXPECT_EQ(a.finish_reason, b.finish_reason);
  EXPECT_EQ(a.content, b.content);
  EXPECT_EQ(a.reasoning_content, b.reasoning_content);
  EXPECT_EQ(a.reasoning, b.reasoning);
  EXPECT_EQ(a.reasoning_details, b.reasoning_details);
  ASSERT_EQ(a.tool_calls.size(), b.tool_calls.size());
  for (size_t i = 0; i < a.tool_calls.size(); ++i) {
    EXPECT_EQ(a.tool_calls[i].index, b.tool_calls[i].index) << i;
    EXPECT_EQ(a.tool_calls[i].id, b.tool_calls[i].id) << i;
    EXPECT_EQ(a.tool_calls[i].name, b.tool_calls[i].name) << i;
    EXPECT_EQ(a.tool_calls[i].arguments, b.tool_calls[i].arguments) << i;
  }
}

TEST(ReadChunk, AgreesWithTheTree) {
  const char* chunks[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"h\u00e9\"llo\n","reasoning_content":null},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"reasoning":"r","reasoning_details":[{"type":"reasoning.text","text":"r","index":0,"x":[1,{"y":null}]}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"a","type":"function","function":{"name":"f","arguments":"{\"k\":"}},
        5,{"index":2.7},{"index":1e300},{"index":18446744073709551615},{"function":{"arguments":"x","name":7}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop","usage":{"prompt_tokens":3,"cached_tokens":1}}],"usage":null})",
      R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens_details":{"reasoning_tokens":1}}})",
      R"({"choices":[5,{"delta":{"content":"second choice is not read"}}]})",
      R"({"choices":{"delta":{"content":"not an array"}},"delta":{"content":"not in a choice"}})",
      R"({"choices":[{"delta":{"content":7,"tool_calls":{"index":0}},"finish_reason":["stop"]}]})",
      R"({"choices":[{"delta":{"content":"first","content":"last"}}]})",
      R"({"error":{"message":"overloaded"}})",
      R"({"error":null,"choices":[{"delta":{"content":"x"}}]})",
      R"({"error":0})",
      R"({"nested":{"choices":[{"delta":{"content":"deeper is not the chunk's"}}],"error":1}})",
      R"([{"choices":[{"delta":{"content":"root is not an object"}}]}])",
      R"("text")",
  };
  for (const char* text : chunks) {
    SCOPED_TRACE(text);
    ChatChunk read;
    // A chunk read before must leave nothing behind.
    ASSERT_TRUE(read_chunk(R"({"choices":[{"delta":{"content":"old","tool_calls":[{"index":0}]},"finish_reason":"x"}],"error":1})", read));
    ASSERT_TRUE(read_chunk(text, read));
    expect_same(read, from_tree(json::parse(text)));
  }
}

// Chunks the fast parser refuses but the JSON library reads go the library's way, and agree with the
// tree too.
TEST(ReadChunk, ReadsWhatOnlyTheLibraryReads) {
  const std::string chunks[] = {
      "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"after a byte-order mark\"}}]}",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":123456789012345678901234567890,"id":"a"}]}}],"usage":{"prompt_tokens":1e300}})",
  };
  for (const std::string& text : chunks) {
    SCOPED_TRACE(text);
    ChatChunk read;
    ASSERT_TRUE(read_chunk(text, read));
    expect_same(read, from_tree(json::parse(text)));
  }
}

// Every event of the recorded streams (the fuzz corpus, whose first byte sets a read size), read as
// the relay reads it: the same members as the tree gives, or refused when the tree cannot be built.
TEST(ReadChunk, AgreesWithTheTreeOnRecordedStreams) {
  size_t events = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/event_stream")) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string body = bytes.str().substr(1);
    SseReader reader;
    auto check = [&](std::string_view payload) {
      ++events;
      SCOPED_TRACE(std::string(payload));
      ChatChunk read;
      json tree = parse_json(payload);
      bool readable = read_chunk(payload, read);
      EXPECT_EQ(readable, !tree.is_discarded());
      if (readable && !tree.is_discarded()) expect_same(read, from_tree(tree));
    };
    reader.feed(body, check);
    reader.finish(check);
  }
  EXPECT_GE(events, 20u);
}

TEST(ReadChunk, RefusesWhatParseJsonRefuses) {
  ChatChunk read;
  EXPECT_FALSE(read_chunk("{\"choices\":[", read));
  EXPECT_FALSE(read_chunk("not json", read));
  EXPECT_FALSE(read_chunk("{} {}", read));
  std::string deep = std::string(max_json_depth, '[') + std::string(max_json_depth, ']');
  EXPECT_TRUE(read_chunk(deep, read));
  EXPECT_FALSE(read_chunk("[" + deep + "]", read));
  std::string deep_details = R"({"choices":[{"delta":{"reasoning_details":)" + std::string(100000, '[');
  EXPECT_FALSE(read_chunk(deep_details, read));
}

}  // namespace chat_chunk_reader_test
}  // namespace brellix
