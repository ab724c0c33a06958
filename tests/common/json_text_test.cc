#include "json_text.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnel {
namespace json_text_test {

std::string library_dump(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The relay writes request bodies and errors with this and streamed events with the library, so a
// text must come out the same either way, malformed UTF-8 included.
TEST(JsonText, WritesWhatTheLibraryWrites) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      "controls \b\f\n\r\t \x01\x1f\x7f end"s,
      "nul \0 inside"s,
      "two-byte \xC3\xA9, three \xE2\x82\xAC, four \xF0\x9F\x98\x80",
      "lone continuation \x80 here",
      "overlong \xC0\xAF and \xE0\x80\xAF",
      "surrogate \xED\xA0\x80 half",
      "past U+10FFFF \xF4\x90\x80\x80",
      "cut three \xE2\x82",
      "cut in the middle \xE2\x82x and \xF0\x9F\x98 y",
      "invalid leads \xF5\xFF\xFE",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(library_dump(text));
    EXPECT_EQ(json_string(text), library_dump(text));
  }
  // Random bytes, weighted towards the bytes that start and continue sequences.
  std::mt19937 engine(7);
  const unsigned char alphabet[] = {'a', '"', '\\', 0x01, 0x80, 0xA0, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    size_t length = engine() % 12;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(alphabet[engine() % sizeof alphabet]));
    ASSERT_EQ(json_string(text), library_dump(text)) << ::testing::PrintToString(text);
  }
  // Plain text is skipped eight bytes at a time: every byte value, at every place in and around a
  // word, must still be seen.
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t at = 0; at < 18; ++at) {
      std::string text(18, 'a');
      text[at] = static_cast<char>(byte);
      ASSERT_EQ(json_string(text), library_dump(text)) << byte << " at " << at;
    }
  }
}

TEST(JsonText, AppendsToWhatIsThere) {
  std::string out = "{\"a\":";
  append_json_string(out, "x\ny");
  EXPECT_EQ(out, "{\"a\":\"x\\ny\"");
}

}  // namespace json_text_test
}  // namespace varnel
