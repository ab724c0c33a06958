/*
 * Feeds SseReader hand-built event streams in pieces and checks the payloads it passes to the
 * callback. Each test calls feed one or more times and then finish, because a body may stop in the
 * middle of an event. The last test records payload sizes rather than text, since its lines run up
 * to the length limit.
 */
#include "sse_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace brellix {
namespace sse_reader_test {

TEST(SseReader, JoinsDataAcrossReadsAndSkipsComments) {
  SseReader reader;
  std::vector<std::string> seen;
  auto on_data = [&](std::string_view data) { seen.emplace_back(data); };
  // The pieces cut a JSON value in two and part an event from its closing blank line, and the last
  // event has no newline at all.
  for (std::string_view piece : {": keepalive\r\n\r\ndata: {\"a\"", ":1}\r\n\r\nevent: x\ndata:line1\ndata: line2\n", "\ndata: [DONE]"}) {
    reader.feed(piece, on_data);
  }
  reader.finish(on_data);
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":1}", "line1\nline2", "[DONE]"}));
}

// The same body, split at every point, reads the same: lines and field names break anywhere.
TEST(SseReader, ReadsTheSameWhereverReadsSplit) {
  // The second event is "\n two": an empty data line, a joining newline, then "two" with one of
  // its two leading spaces removed. The bare "data" event yields no payload.
  const std::string body = ": hi\r\ndata: {\"a\":1}\r\n\r\ndata:\r\ndata:  two\r\n\ndata\n\nevent: e\ndata: [DONE]\n\n";
  const std::vector<std::string> expected = {"{\"a\":1}", "\n two", "[DONE]"};
  // Both ends are included, so an empty first read and an empty second read are covered too.
  for (size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    SseReader reader;
    std::vector<std::string> seen;
    auto on_data = [&](std::string_view data) { seen.emplace_back(data); };
    reader.feed(std::string_view(body).substr(0, split), on_data);
    reader.feed(std::string_view(body).substr(split), on_data);
    reader.finish(on_data);
    EXPECT_EQ(seen, expected);
  }
}

TEST(SseReader, StopsAtALineLongerThanTheLimit) {
  struct Case {
    const char* name;
    std::string prefix;
    size_t size;
    bool newline;
    bool overflows;
  };
  // The prefix counts towards the limit: "data:" is 5 bytes, so max_line - 5 more fills the line
  // exactly and still passes.
  const Case cases[] = {
      {"data line at the limit", "data:", SseReader::max_line - 5, true, false},
      {"data line past the limit, no newline yet", "data: ", SseReader::max_line, false, true},
      {"comment line past the limit", ": ", SseReader::max_line, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseReader reader;
    std::vector<size_t> delivered;
    auto on_data = [&](std::string_view data) { delivered.push_back(data.size()); };
    reader.feed("data: first\n\n", on_data);
    reader.feed(c.prefix, on_data);
    const std::string piece(64 * 1024, 'x');
    // The last piece is trimmed so that exactly c.size bytes follow the prefix.
    for (size_t sent = 0; sent < c.size; sent += piece.size()) {
      reader.feed(std::string_view(piece).substr(0, std::min(piece.size(), c.size - sent)), on_data);
    }
    if (c.newline) reader.feed("\n\n", on_data);
    reader.feed("data: after\n\n", on_data);
    reader.finish(on_data);
    EXPECT_EQ(reader.overflowed(), c.overflows);
    // "first" and "after" are 5 bytes each; after an overflow "after" must not arrive.
    std::vector<size_t> expected = {5};
    if (!c.overflows && c.prefix.starts_with("data")) expected.push_back(c.size);
    if (!c.overflows) expected.push_back(5);
    EXPECT_EQ(delivered, expected);
  }
}

}  // namespace sse_reader_test
}  // namespace brellix
