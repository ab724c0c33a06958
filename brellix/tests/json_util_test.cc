/*
 * Checks parse_json at the edge of its nesting limit, far beyond it, and on ordinary and malformed
 * text.
 */
#include "json_util.h"

#include <gtest/gtest.h>

namespace brellix {
namespace {

std::string nested(size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); }

TEST(ParseJson, RefusesValuesNestedPastTheLimit) {
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    // Objects need a key at each level, so they are built by hand: max_json_depth - 1 wrappers
    // around an innermost {} reach exactly the limit.
    std::string at_limit = open == '[' ? nested(max_json_depth, '[', ']') : "";
    if (open == '{') {
      for (size_t i = 1; i < max_json_depth; ++i) at_limit += "{\"a\":";
      at_limit += "{}" + std::string(max_json_depth - 1, '}');
    }
    EXPECT_FALSE(parse_json(at_limit).is_discarded()) << open;
  }
  EXPECT_TRUE(parse_json(nested(max_json_depth + 1, '[', ']')).is_discarded());
  // Deep enough to overflow the stack of anything that recurses per level.
  EXPECT_TRUE(parse_json(nested(100000, '[', ']')).is_discarded());
  // Unclosed brackets must be refused as well, without the parser descending through all 100000
  // levels.
  EXPECT_TRUE(parse_json(std::string(100000, '[')).is_discarded());
}

TEST(ParseJson, ReadsWhatTheLibraryReads) {
  EXPECT_EQ(parse_json(R"( {"a": [1, "x", null, {"b": true}]} )"), json::parse(R"({"a": [1, "x", null, {"b": true}]})"));
  EXPECT_TRUE(parse_json("{} x").is_discarded());
  EXPECT_TRUE(parse_json("").is_discarded());
  EXPECT_TRUE(parse_json("{\"a\":").is_discarded());
}

}  // namespace
}  // namespace brellix
