#include "text.h"

#include <gtest/gtest.h>

namespace varnel {
namespace text_test {

TEST(Text, DebugQuoteAndTrim) {
  EXPECT_EQ(debug_quote("a\"b\\c\n\t\r\x1b"), "\"a\\\"b\\\\c\\n\\t\\r\\u{1b}\"");
  EXPECT_EQ(debug_quote(std::string_view("\0", 1)), "\"\\0\"");
  EXPECT_EQ(debug_quote("Ärger"), "\"Ärger\"");
  EXPECT_EQ(debug_quote("x\u0085\x7f"), "\"x\\u{85}\\u{7f}\"");
  EXPECT_EQ(display("a\xff/b\xc3"), "a\uFFFD/b\uFFFD");
  EXPECT_EQ(display("/home/Ärger"), "/home/Ärger");
  EXPECT_EQ(trim_unicode("\u3000 a b\n\u2029"), "a b");
  EXPECT_EQ(trim_unicode("\xff "), "\xff");
  EXPECT_TRUE(is_valid_utf8("Ärger"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_EQ(ascii_lowercase("HTTPS://Ärger.EXAMPLE@[Z]"), "https://Ärger.example@[z]");
  EXPECT_TRUE(equal_ignoring_case("Content-TYPE", "content-type"));
  EXPECT_TRUE(equal_ignoring_case("", ""));
  EXPECT_FALSE(equal_ignoring_case("content-type", "content-typ"));
  // '@' and '`' are 0x20 apart, as the letters are; only letters fold.
  EXPECT_FALSE(equal_ignoring_case("@", "`"));
  EXPECT_FALSE(equal_ignoring_case("\xC4", "\xE4"));
}

TEST(Text, TerminalTextKeepsServerBytesOffTheTerminal) {
  struct Case {
    std::string text;
    size_t max_columns;
    std::string shown;
  } cases[] = {
      {"deepseek-chat", std::string_view::npos, "deepseek-chat"},
      {"qwen3:30b-a3b \u00c4", std::string_view::npos, "qwen3:30b-a3b \u00c4"},
      {"m\x1b]0;pwned\x07\r", std::string_view::npos, "\"m\\u{1b}]0;pwned\\u{7}\\r\""},
      {"csi\u009b2J", std::string_view::npos, "\"csi\\u{9b}2J\""},
      {"a\nb", std::string_view::npos, "\"a\\nb\""},
      {"bad\xff", std::string_view::npos, "bad\uFFFD"},
      {std::string(10240, 'x'), 8, "xxxxxxx\u2026"},
      {"\u00c4\u00c4\u00c4\u00c4", 3, "\u00c4\u00c4\u2026"},
      {"exact", 5, "exact"},
      {"\x1b[31mred", 6, "\"\\u{1\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_text(c.text, c.max_columns), c.shown) << c.text.substr(0, 40);
  }
}

}  // namespace text_test
}  // namespace varnel
