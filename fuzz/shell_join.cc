// shell_join on arbitrary words: the line reads back as the same words.
//
// The line is read back by a POSIX word reader inside this process rather than by sh: a fork and
// exec of sh per input would cut the run from hundreds of thousands of inputs to a few hundred. The
// reader takes only what shell_join may produce (blanks between words, single-quoted text, the \'
// escape between quotes, and unquoted characters that sh never expands or splits) and rejects the
// rest, so anything it accepts means the same to sh. The tests check the reader's premise against a
// real sh.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell.h"
#include "words.h"

namespace {

// Characters that sh takes literally outside quotes, anywhere in a word.
bool literal_unquoted(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:=+").find(c) != std::string_view::npos;
}

std::optional<std::vector<std::string>> read_words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    while (i < line.size() && line[i] != ' ') {
      char c = line[i];
      if (c == '\'') {
        size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        word.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '\\') {
        if (i + 1 >= line.size() || line[i + 1] != '\'') return std::nullopt;
        word += '\'';
        i += 2;
      } else if (literal_unquoted(c)) {
        word += c;
        ++i;
      } else {
        return std::nullopt;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = varnel::fuzz::split_words(data, size);
  std::string line = varnel::shell_join(words);
  auto read = read_words(line);
  if (!read) varnel::fuzz::violated("the line holds only quoted text and literal characters");
  if (*read != words) varnel::fuzz::violated("the line reads back as the same words");
  return 0;
}
