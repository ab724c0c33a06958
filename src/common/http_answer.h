#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <http_parser.h>

namespace varnel {

/// Why an answer was refused.
enum class AnswerFault {
  None,
  /// The bytes are not an HTTP/1.x answer; `HttpAnswer::parser_says` tells what is wrong.
  NotHttp,
  /// A chunk size that is not a hexadecimal number; `HttpAnswer::parser_says` tells too.
  BadChunkSize,
  /// More than `HttpAnswer::max_head` bytes of headers.
  HeadTooLarge,
  /// More than `HttpAnswer::max_informational` informational (1xx) answers before the real one.
  TooManyInformational,
  /// With a body limit: the body of an answer below 400 outgrows it, or its framing says it will.
  BodyTooLarge,
  /// With a body limit: a chunk-size line longer than `HttpAnswer::max_chunk_line` bytes.
  ChunkLineTooLong,
};

/// One HTTP/1.1 answer, read from the bytes of a connection as they come, on nodejs' http-parser.
/// Informational answers are passed over; the real one's head goes to `on_head`, and its body
/// (sized, chunked or running to the close, its framing removed) to `on_body` in the pieces it
/// arrives in. Either callback returning false stops the reading.
///
/// With a body limit, the body of an answer below 400 that outgrows it is refused, at once when a
/// Content-Length or a chunk size declares it; the body of an error answer (400 and above) is cut
/// at the limit instead and counts as whole, so that its status still tells what went wrong.
class HttpAnswer {
 public:
  /// The status and the Retry-After and Content-Type headers (empty when absent).
  using OnHead = std::function<bool(int status, std::string_view retry_after, std::string_view content_type)>;
  using OnBody = std::function<bool(std::string_view bytes)>;

  static constexpr size_t max_head = 64 * 1024;
  static constexpr int max_informational = 8;
  static constexpr size_t max_chunk_line = 4096;

  HttpAnswer(OnHead on_head, OnBody on_body, std::optional<size_t> max_body = std::nullopt);
  HttpAnswer(const HttpAnswer&) = delete;
  HttpAnswer& operator=(const HttpAnswer&) = delete;

  enum class Progress {
    More,     ///< the answer goes on
    Whole,    ///< the answer is whole
    Stopped,  ///< a callback returned false
    Refused,  ///< see `fault`
  };

  /// Takes the next bytes of the connection.
  Progress feed(std::string_view bytes);
  /// The connection has closed: whole when the body was one that runs to the close.
  Progress finish();

  bool has_head() const { return has_head_; }
  /// The real answer's status; 0 before its head.
  int status() const { return status_; }
  AnswerFault fault() const { return fault_; }
  /// http-parser's words for what is wrong, for `AnswerFault::NotHttp` and `BadChunkSize`.
  std::string_view parser_says() const;
  /// Whether the connection may carry another request: the answer is whole, its head allows
  /// that, and no byte came after it.
  bool reusable() const { return whole_ && keep_alive_ && !cut_ && !spilled_; }

 private:
  struct Callbacks;
  enum class SizeLine { None, AfterHead, Next, Reading };

  Progress execute(std::string_view bytes, size_t& used);
  Progress feed_bounded(std::string_view bytes);
  Progress take_size_line(std::string_view& bytes);
  Progress refused(AnswerFault fault);

  http_parser parser_;
  const http_parser_settings* settings_;
  OnHead on_head_;
  OnBody on_body_;
  std::optional<size_t> max_body_;

  AnswerFault fault_ = AnswerFault::None;
  bool stopped_ = false;
  bool whole_ = false;
  bool keep_alive_ = false;
  bool spilled_ = false;
  bool has_head_ = false;
  int status_ = 0;
  bool informational_ = false;
  int informational_seen_ = 0;

  size_t head_bytes_ = 0;
  std::string field_, value_;
  bool in_value_ = false;
  std::string retry_after_, content_type_;

  // Only with a body limit: what has been handed on, and the chunk-size line held back from the
  // parser until it ends.
  uint64_t body_size_ = 0;
  bool cut_ = false;
  SizeLine size_line_ = SizeLine::None;
  uint64_t chunk_size_ = 0;
  std::string size_line_bytes_;
};

}  // namespace varnel
