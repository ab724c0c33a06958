#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellix {

/// One request's head as a client sent it.
struct RequestHead {
  std::string method;
  /// The request target as sent, not percent-decoded.
  std::string target;
  /// Names in lower case, in the order sent; a repeated header appears once per line.
  std::vector<std::pair<std::string, std::string>> headers;
  /// From a Content-Length header; absent for a chunked body or none.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  /// Whether the connection may carry another request after this one.
  bool keep_alive = true;
  /// HTTP/1.0 knows no chunked answers.
  bool http_1_0 = false;
  /// The numeric address of the connection's other end: the client, or a proxy in front of it.
  std::string peer;

  /// The target up to its query, without the scheme and authority of an absolute-form target.
  std::string_view path() const;
  /// The authority of an absolute-form target ("http://127.0.0.1:8080/x"), else empty.
  std::string_view target_authority() const;
  /// How many lines carry the header `name` (lower case).
  size_t count(std::string_view name) const;
  /// The first value of `name` (lower case), or empty.
  std::string_view value(std::string_view name) const;
};

/// Whether a Content-Type names JSON: application/json, with or without parameters, in any
/// letter case.
bool is_json_media_type(std::string_view content_type);

/// What happens to a request's body once its head is known.
enum class BodyMode {
  /// Read it for the handler.
  Keep,
  /// Read past it without keeping it, so that the connection can carry the next request.
  Discard,
  /// Read no further: the connection closes after the answer.
  Refuse,
};

/// Reads one request at a time from a connection's bytes, however they are split. The parsing
/// itself is nodejs' http-parser: framing (Content-Length against chunked, chunk sizes) is where
/// request smuggling lives, and that library has been hardened against it. Its line syntax is
/// older than its successor's fixes (bare CR as a line end, white space before a header's colon,
/// folded lines), and it leaves the meaning of Transfer-Encoding and of the version to us, so the
/// reader checks the head's lines itself before the parser sees them and refuses what RFC 9112
/// says a server must refuse. The parser is kept because Debian carries its fixes and the checks
/// it lacks fit in one small state machine.
class RequestReader {
 public:
  /// Called once the head is complete, before any body byte is taken.
  using Decide = std::function<BodyMode(const RequestHead&)>;

  enum class State { Idle, Head, Body, Complete, Refused, TooLarge, Invalid };

  explicit RequestReader(uint64_t max_body);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  /// Takes bytes up to the end of the current request and returns how many it took: what is
  /// left belongs to the next request. Stops taking in the Complete, Refused, TooLarge and
  /// Invalid states.
  size_t feed(std::string_view bytes, const Decide& decide);
  /// Forgets the request read, ready for the next one on the same connection.
  void reset();

  State state() const { return state_; }
  RequestHead& head() { return head_; }
  std::string& body() { return body_; }
  /// For Invalid: the status that says why (400, 431 for a head too large, 501 for a method or
  /// transfer coding unknown here, 505 for a version other than 1.x).
  int error_status() const { return error_status_; }
  /// For Invalid: what was wrong, for the log.
  std::string_view error_message() const { return error_message_; }

 private:
  struct Parser;
  friend struct Parser;

  /// Checks the head's line syntax byte by byte; returns how many bytes of `bytes` it passed,
  /// all of them unless it found a fault (then the reader is Invalid).
  size_t check_head(std::string_view bytes);
  void invalid(int status, std::string message);

  enum class Line { RequestStart, RequestLine, LineStart, FieldName, Rest, HeadEnd, Done };
  Line line_ = Line::RequestStart;
  bool after_cr_ = false;

  std::unique_ptr<Parser> parser_;
  uint64_t max_body_;
  State state_ = State::Idle;
  BodyMode mode_ = BodyMode::Keep;
  uint64_t body_seen_ = 0;
  RequestHead head_;
  std::string body_;
  bool in_value_ = false;
  bool head_done_ = false;
  int error_status_ = 400;
  std::string error_message_;
  const Decide* decide_ = nullptr;
};

}  // namespace brellix
