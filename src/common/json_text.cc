#include "json_text.h"

#include <cstdint>
#include <cstring>

namespace varnel {

namespace {

// Bytes that need more than a copy: control characters, the quote, the backslash, and every byte of
// a multi-byte sequence (which must be checked).
constexpr bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// How many bytes at the start of `text` need only a copy. Eight bytes are tested at once, with the
// usual word tricks for "some byte is zero" and "some byte is below n" (exact for whether any byte
// is, which is all that is asked); a word with one is looked at byte by byte. Instructions and tool
// outputs are long runs of plain text, and the one byte at a time was most of this file's cost.
size_t plain_prefix(std::string_view text) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
    uint64_t flagged = ((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                       ((backslash - ones) & ~backslash) | word;
    if ((flagged & highs) != 0) break;
  }
  while (i < text.size() && !needs_care(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or how many of its bytes
// form the longest start of one (0 when the first byte cannot begin one). Following the Unicode
// ranges: no overlong forms, no surrogates, nothing past U+10FFFF.
struct Sequence {
  size_t valid = 0;
  size_t prefix = 0;
};

Sequence utf8_sequence(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  size_t i = 1;
  for (; i < length && i < text.size(); ++i) {
    unsigned char c = byte(i);
    if (c < low || c > high) return {0, i};
    low = 0x80;
    high = 0xBF;
  }
  if (i < length) return {0, i};
  return {length, length};
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    i += plain_prefix(text.substr(i));
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      Sequence sequence = utf8_sequence(text.substr(i));
      if (sequence.valid != 0) {
        out.append(text.data() + i, sequence.valid);
        i += sequence.valid;
      } else {
        // The replacing serialiser drops the longest start of a sequence and resumes at the byte
        // that broke it; a byte that can start nothing is dropped alone.
        out.append(replacement);
        i += sequence.prefix == 0 ? 1 : sequence.prefix;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    ++i;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace varnel
