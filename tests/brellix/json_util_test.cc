/*
 * Checks a depth-limited JSON parser and a string writer against the JSON library. Accepted text
 * must give the library's value, refused text comes back as a discarded value, and the writer must
 * produce the same bytes as dump.
 */
#include "json_util.h"

#include <gtest/gtest.h>

namespace brellix {
namespace json_util_test {

std::string nested(size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); }

TEST(ParseJson, RefusesValuesNestedPastTheLimit) {
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    std::string at_limit = open == '[' ? nested(max_json_depth, '[', ']') : "";
    if (open == '{') {
      // The innermost {} is itself a level, so the loop opens one fewer: a limit of 3 would give
      // {"a":{"a":{}}}.
      for (size_t i = 1; i < max_json_depth; ++i) at_limit += "{\"a\":";
      at_limit += "{}" + std::string(max_json_depth - 1, '}');
    }
    EXPECT_FALSE(parse_json(at_limit).is_discarded()) << open;
  }
  EXPECT_TRUE(parse_json(nested(max_json_depth + 1, '[', ']')).is_discarded());
  // Deep enough to overflow the stack of anything that recurses per level.
  EXPECT_TRUE(parse_json(nested(100000, '[', ']')).is_discarded());
  EXPECT_TRUE(parse_json(std::string(100000, '[')).is_discarded());
}

TEST(ParseJson, ReadsWhatTheLibraryReads) {
  EXPECT_EQ(parse_json(R"( {"a": [1, "x", null, {"b": true}]} )"), json::parse(R"({"a": [1, "x", null, {"b": true}]})"));
  EXPECT_TRUE(parse_json("{} x").is_discarded());
  EXPECT_TRUE(parse_json("").is_discarded());
  EXPECT_TRUE(parse_json("{\"a\":").is_discarded());
}

TEST(JsonStringWriter, WritesWhatDumpWrites) {
  // The text with a NUL passes its length, 13, because a plain literal would end at the NUL.
  const std::string texts[] = {
      "", "plain", "quote \" backslash \\ slash /", std::string("nul \0 and \x01\x1f\x7f", 13), "\b\f\n\r\t",
      "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "lone \xff byte", "cut \xe2\x9c", "\xc3", "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80", "\xf4\x90\x80\x80 past U+10FFFF", std::string(5000, 'x') + "\x80" + std::string(600, '"')};
  // One writer serves all texts, so state left over from one would spoil the next; the prefix
  // shows that append keeps what is there.
  JsonStringWriter writer;
  std::string out = "prefix";
  std::string expected = "prefix";
  for (const std::string& text : texts) {
    writer.append(out, text);
    expected += dump(json(text));
  }
  EXPECT_EQ(out, expected);
}

}  // namespace json_util_test
}  // namespace brellix
