/*
 * Checks shell_join from two sides: a table pins the exact text it renders, and a round trip
 * through /bin/sh shows that a shell reads that text back as the same words. The round trip
 * gathers word lists, writes one printf line for each into a single script, runs it once and cuts
 * the output at its NUL bytes. The generators have fixed seeds, so a failure comes back on the
 * next run.
 */
#include "shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace varnel {
namespace shell_test {

// A word is left bare only if all its characters are plain ones. A single quote inside closes the
// quoting, is escaped and reopens it, so it's becomes 'it'\''s'. An empty word must still show as
// '', while an empty list gives an empty line.
TEST(ShellJoin, RendersWords) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"codex", "-c", R"(model_provider="varnel")"}, R"(codex -c 'model_provider="varnel"')"},
      {{"it's"}, R"('it'\''s')"},
      {{"a/b:c=d+e"}, "a/b:c=d+e"},
      {{"Az09-_./:=+"}, "Az09-_./:=+"},
      {{"two words"}, "'two words'"},
      {{"caf\u00e9"}, "'caf\u00e9'"},
      {{"$HOME", "*", "a;b"}, "'$HOME' '*' 'a;b'"},
      {{"-m", ""}, "-m ''"},
      {{}, ""},
  };
  for (const auto& [words, line] : cases) EXPECT_EQ(shell_join(words), line);
}

// Zero pieces is a valid draw, so empty words turn up too.
std::string random_word(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", "-", "_", ".", "/", ":", "=", "+", " ", "\t", "\n", "'", "\"", "\\", "$", "`", "!", "*",
      "?", "~", "#", "&", ";", "|", "<", ">", "(", ")", "{", "}", "[", "]", "%", "^", ",", "\x7f", "\x01",
      "\u00e9", "\u4e2d", "\U0001F600", "''", "'\\''"};
  std::string word;
  for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n) {
    word += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
  }
  return word;
}

// Each line is shell source, as the printed Codex command is when pasted into a terminal. The words
// are pieces of shell syntax glued together, and words of every byte but NUL: shell_join's fuzz target
// reads lines back in-process, and this holds that reader's premise against a real sh.
TEST(ShellJoin, AShellReadsEveryLineBackAsTheSameWords) {
  std::mt19937 rng(20240611);
  std::vector<std::vector<std::string>> rounds(300);
  for (auto& words : rounds) {
    for (int n = std::uniform_int_distribution<int>(1, 6)(rng); n > 0; --n) words.push_back(random_word(rng));
  }
  rounds.push_back({"", "'", "''", "\\'", "a b", "$HOME", "`id`", "*", "~", "#", "-n", "a=b", "\xff\xfe"});
  std::mt19937 bytes(20240607);
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> words(10);
    for (auto& word : words) {
      // The remainder is 0 to 254, so adding 1 gives bytes 1 to 255: NUL cannot be part of an
      // argument, and it ends each word in the output.
      for (int length = static_cast<int>(bytes() % 12); length > 0; --length) word += static_cast<char>(bytes() % 255 + 1);
    }
    rounds.push_back(words);
  }
  std::string script;
  // printf reuses its format for each argument, so every word comes out followed by a NUL. A list
  // must hold at least one word, since printf without arguments would still print one NUL.
  for (const auto& words : rounds) script += "printf '%s\\0' " + shell_join(words) + "\n";
  auto output = run_captured({.program = "/bin/sh", .args = {"-c", script}});
  ASSERT_TRUE(output) << output.error().report();
  ASSERT_TRUE(output->status.success()) << output->err;
  std::string_view read = output->out;
  for (const auto& words : rounds) {
    std::vector<std::string> got;
    for (size_t i = 0; i < words.size() && !read.empty(); ++i) {
      size_t end = read.find('\0');
      got.emplace_back(read.substr(0, end));
      read.remove_prefix(std::min(end + 1, read.size()));
    }
    // Stops at the first mismatch, because later lists would be cut from the wrong place in the
    // output.
    ASSERT_EQ(got, words) << shell_join(words);
  }
  EXPECT_TRUE(read.empty());
}

}  // namespace shell_test
}  // namespace varnel
