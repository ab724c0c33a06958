#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

/// Text in double quotes with `"`, `\\` and control characters backslash-escaped, the way names
/// are shown inside messages.
std::string debug_quote(std::string_view text);

/// Text a server sent (a model id, an error message) made safe for one terminal line: shown as it is
/// when it holds no control character, else quoted with each one escaped as `debug_quote` does, so
/// that no ESC, CR, BEL or C1 control reaches the terminal; bytes that are not UTF-8 show as U+FFFD.
/// The columns `text` takes on a terminal, counted as code points: every character the launcher
/// shows in a table or a chart takes one.
size_t terminal_columns(std::string_view text);

/// Longer than `max_columns` code points (a table's cell), it is cut to that many, the last an "…".
std::string terminal_text(std::string_view text, size_t max_columns = std::string_view::npos);

/// `text` with every malformed UTF-8 sequence replaced by U+FFFD, the way paths are shown.
std::string display(std::string_view text);

/// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// `text` without surrounding Unicode white space.
std::string_view trim_unicode(std::string_view text);

/// `text` with the ASCII letters A to Z made lower case, whatever the locale: for schemes, hosts and
/// the fixed English phrases servers send.
std::string ascii_lowercase(std::string_view text);

/// Whether `a` and `b` are the same text but for the case of ASCII letters: header names, schemes,
/// host names.
bool equal_ignoring_case(std::string_view a, std::string_view b);

/// FNV-1a of `text`: for names of cache files, which must stay the same from one build to the next,
/// as std::hash does not promise.
uint64_t stable_hash(std::string_view text);

}  // namespace varnel
