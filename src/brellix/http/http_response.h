#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellix {

/// A whole answer that is not a stream: an error, or the empty 204 of a key check.
struct FixedAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  /// Further header lines, such as `Allow` or `Retry-After`.
  std::vector<std::pair<std::string, std::string>> headers = {};
  /// The connection ends with this answer, whatever the request asked.
  bool close = false;
};

/// `{"error":{"message":...,"type":...,"code":...}}`, the shape OpenAI clients read.
std::string error_body(std::string_view message, std::string_view type, std::string_view code);

/// A JSON error answer.
FixedAnswer error_answer(int status, std::string_view message, std::string_view type, std::string_view code);

/// The bytes of `answer` on the wire. Never compressed, whatever the client accepts. The answer
/// to a HEAD (`head_only`) announces the body's length without the body.
std::string wire_bytes(const FixedAnswer& answer, bool keep_alive, bool head_only = false);

/// The current time as an HTTP date, "Thu, 17 Dec 2026 09:41:09 GMT".
std::string http_date();

/// The head of an event-stream answer; chunked unless the client speaks HTTP/1.0.
std::string stream_head(bool keep_alive, bool chunked);

/// The size line that opens a chunk of `size` bytes.
std::string chunk_size_line(size_t size);

/// The chunk that ends a chunked body.
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

}  // namespace brellix
