#include "shell.h"

#include <algorithm>

namespace varnel {

namespace {

bool is_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:=+").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string shell_join(std::span<const std::string> words) {
  std::string line;
  for (const auto& word : words) {
    if (&word != words.data()) line += ' ';
    // An empty word stays visible as '' so that reading the line back keeps it.
    if (!word.empty() && std::ranges::all_of(word, [](char c) { return is_plain(static_cast<unsigned char>(c)); })) {
      line += word;
      continue;
    }
    line += '\'';
    for (char c : word) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

}  // namespace varnel
