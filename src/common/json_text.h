#pragma once

#include <string>
#include <string_view>

namespace varnel {

/// Appends `text` as a JSON string, quotes included: `"` and `\` and control characters escaped
/// (`\n` and the like where JSON has a short form, `\u00XX` otherwise), everything else as it is,
/// and each malformed UTF-8 sequence replaced by U+FFFD, so that text from a peer always makes valid
/// JSON. The bytes are those nlohmann::json's `dump` writes with its replacing error handler.
void append_json_string(std::string& out, std::string_view text);

/// The inside of that JSON string, without the quotes: a string may be written in pieces, each a
/// whole UTF-8 text.
void append_json_escaped(std::string& out, std::string_view text);

/// `text` as a JSON string.
std::string json_string(std::string_view text);

}  // namespace varnel
