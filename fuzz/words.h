#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::fuzz {

/// The input as command-line words, separated by NUL bytes as in /proc/PID/cmdline; a program's
/// arguments can never contain NUL themselves.
inline std::vector<std::string> split_words(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (size > 0 && data[size - 1] != 0) words.push_back(std::move(word));
  return words;
}

/// Stops the run with the input saved as a crash; libFuzzer's own report names the property.
[[noreturn]] inline void violated(const char* property) {
  __builtin_fprintf(stderr, "property violated: %s\n", property);
  __builtin_abort();
}

}  // namespace varnel::fuzz
