#include "http_answer.h"

#include <algorithm>

#include "text.h"

namespace varnel {

// http-parser calls these with the answer in `parser->data`. Each stops the parser with a pause
// rather than an error, so that the reader's own flags, not the parser's errno, say why.
struct HttpAnswer::Callbacks {
  static HttpAnswer& of(http_parser* parser) { return *static_cast<HttpAnswer*>(parser->data); }

  static int pause(http_parser* parser) {
    http_parser_pause(parser, 1);
    return 0;
  }
  static int refuse(http_parser* parser, AnswerFault fault) {
    of(parser).fault_ = fault;
    return pause(parser);
  }
  static int stop(http_parser* parser) {
    of(parser).stopped_ = true;
    return pause(parser);
  }

  static void end_header(HttpAnswer& answer) {
    if (equal_ignoring_case(answer.field_, "retry-after")) answer.retry_after_ = answer.value_;
    else if (equal_ignoring_case(answer.field_, "content-type")) answer.content_type_ = answer.value_;
    answer.field_.clear();
    answer.value_.clear();
    answer.in_value_ = false;
  }
  static bool count_head(HttpAnswer& answer, size_t length) {
    answer.head_bytes_ += length;
    return answer.head_bytes_ <= max_head;
  }

  static int on_message_begin(http_parser* parser) {
    HttpAnswer& answer = of(parser);
    answer.retry_after_.clear();
    answer.content_type_.clear();
    answer.head_bytes_ = 0;
    return 0;
  }
  static int on_header_field(http_parser* parser, const char* at, size_t length) {
    HttpAnswer& answer = of(parser);
    if (answer.in_value_) end_header(answer);
    if (!count_head(answer, length)) return refuse(parser, AnswerFault::HeadTooLarge);
    answer.field_.append(at, length);
    return 0;
  }
  static int on_header_value(http_parser* parser, const char* at, size_t length) {
    HttpAnswer& answer = of(parser);
    answer.in_value_ = true;
    if (!count_head(answer, length)) return refuse(parser, AnswerFault::HeadTooLarge);
    answer.value_.append(at, length);
    return 0;
  }
  static int on_headers_complete(http_parser* parser) {
    HttpAnswer& answer = of(parser);
    if (answer.in_value_) end_header(answer);
    answer.informational_ = parser->status_code < 200;
    if (answer.informational_) {
      // A server that sends them without end would hold the call forever.
      if (++answer.informational_seen_ > max_informational) return refuse(parser, AnswerFault::TooManyInformational);
      return 0;
    }
    answer.has_head_ = true;
    answer.status_ = parser->status_code;
    if (answer.on_head_ && !answer.on_head_(answer.status_, answer.retry_after_, answer.content_type_)) return stop(parser);
    if (!answer.max_body_) return 0;
    if (parser->flags & F_CHUNKED) {
      answer.size_line_ = SizeLine::AfterHead;
      return pause(parser);
    }
    // http-parser marks a missing Content-Length with the largest value.
    const uint64_t length = parser->content_length;
    if (length != UINT64_MAX && length > *answer.max_body_ && answer.status_ < 400) {
      return refuse(parser, AnswerFault::BodyTooLarge);
    }
    return 0;
  }
  static int on_body(http_parser* parser, const char* at, size_t length) {
    HttpAnswer& answer = of(parser);
    if (answer.max_body_) {
      const uint64_t room = *answer.max_body_ - answer.body_size_;
      if (length > room) {
        if (answer.status_ < 400) return refuse(parser, AnswerFault::BodyTooLarge);
        length = static_cast<size_t>(room);
        answer.cut_ = true;
      }
      answer.body_size_ += length;
    }
    if (length > 0 && answer.on_body_ && !answer.on_body_(std::string_view(at, length))) return stop(parser);
    if (answer.cut_) {
      answer.whole_ = true;
      return pause(parser);
    }
    return 0;
  }
  static int on_chunk_header(http_parser* parser) {
    HttpAnswer& answer = of(parser);
    answer.chunk_size_ = parser->content_length;
    if (answer.chunk_size_ > *answer.max_body_ - answer.body_size_ && answer.status_ < 400) {
      return refuse(parser, AnswerFault::BodyTooLarge);
    }
    return 0;
  }
  static int on_chunk_complete(http_parser* parser) {
    HttpAnswer& answer = of(parser);
    // After the last chunk come the trailers, not a size line.
    if (answer.chunk_size_ == 0) return 0;
    answer.size_line_ = SizeLine::Next;
    return pause(parser);
  }
  static int on_message_complete(http_parser* parser) {
    HttpAnswer& answer = of(parser);
    if (answer.informational_) return 0;
    answer.whole_ = true;
    answer.keep_alive_ = http_should_keep_alive(parser) != 0;
    // Whatever follows belongs to another answer.
    return pause(parser);
  }

  static const http_parser_settings streaming;
  static const http_parser_settings bounded;
};

// What the relay streams through: nothing runs per chunk but the body callback.
const http_parser_settings HttpAnswer::Callbacks::streaming = [] {
  http_parser_settings settings{};
  settings.on_message_begin = on_message_begin;
  settings.on_header_field = on_header_field;
  settings.on_header_value = on_header_value;
  settings.on_headers_complete = on_headers_complete;
  settings.on_body = on_body;
  settings.on_message_complete = on_message_complete;
  return settings;
}();

// With a body limit, every chunk's declared size is weighed, and each size line is held back.
const http_parser_settings HttpAnswer::Callbacks::bounded = [] {
  http_parser_settings settings = streaming;
  settings.on_chunk_header = on_chunk_header;
  settings.on_chunk_complete = on_chunk_complete;
  return settings;
}();

HttpAnswer::HttpAnswer(OnHead on_head, OnBody on_body, std::optional<size_t> max_body)
    : settings_(max_body ? &Callbacks::bounded : &Callbacks::streaming),
      on_head_(std::move(on_head)),
      on_body_(std::move(on_body)),
      max_body_(max_body) {
  http_parser_init(&parser_, HTTP_RESPONSE);
  parser_.data = this;
}

std::string_view HttpAnswer::parser_says() const { return http_errno_description(HTTP_PARSER_ERRNO(&parser_)); }

HttpAnswer::Progress HttpAnswer::refused(AnswerFault fault) {
  fault_ = fault;
  return Progress::Refused;
}

HttpAnswer::Progress HttpAnswer::execute(std::string_view bytes, size_t& used) {
  used = http_parser_execute(&parser_, settings_, bytes.data(), bytes.size());
  if (stopped_) return Progress::Stopped;
  if (fault_ != AnswerFault::None) return Progress::Refused;
  if (whole_) return Progress::Whole;
  switch (HTTP_PARSER_ERRNO(&parser_)) {
    case HPE_OK:
    case HPE_PAUSED: return Progress::More;
    case HPE_HEADER_OVERFLOW: return refused(AnswerFault::HeadTooLarge);
    case HPE_INVALID_CHUNK_SIZE: return refused(AnswerFault::BadChunkSize);
    default: return refused(AnswerFault::NotHttp);
  }
}

HttpAnswer::Progress HttpAnswer::feed(std::string_view bytes) {
  if (max_body_) return feed_bounded(bytes);
  size_t used = 0;
  Progress progress = execute(bytes, used);
  spilled_ = progress == Progress::Whole && used < bytes.size();
  return progress;
}

HttpAnswer::Progress HttpAnswer::finish() {
  // http-parser ends a body that runs to the close here. Any other answer the close cuts short is
  // not whole, whatever the parser says of it.
  http_parser_execute(&parser_, settings_, nullptr, 0);
  return whole_ ? Progress::Whole : Progress::More;
}

HttpAnswer::Progress HttpAnswer::feed_bounded(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (size_line_) {
      case SizeLine::AfterHead:
        // Paused in on_headers_complete, http-parser has yet to take the head's last byte.
        http_parser_pause(&parser_, 0);
        size_line_ = SizeLine::Reading;
        if (bytes.front() == '\n') {
          size_t used = 0;
          if (Progress progress = execute(bytes.substr(0, 1), used); progress != Progress::More) return progress;
          bytes.remove_prefix(1);
        }
        continue;
      case SizeLine::Next:
        http_parser_pause(&parser_, 0);
        size_line_ = SizeLine::Reading;
        continue;
      case SizeLine::Reading:
        if (Progress progress = take_size_line(bytes); progress != Progress::More) return progress;
        continue;
      case SizeLine::None: break;
    }
    size_t used = 0;
    Progress progress = execute(bytes, used);
    bytes.remove_prefix(used);
    if (progress == Progress::Whole) spilled_ = !bytes.empty();
    if (progress != Progress::More) return progress;
  }
  return Progress::More;
}

HttpAnswer::Progress HttpAnswer::take_size_line(std::string_view& bytes) {
  const size_t end = bytes.find('\n');
  const size_t taken = std::min(end, bytes.size());
  if (size_line_bytes_.size() + taken > max_chunk_line) return refused(AnswerFault::ChunkLineTooLong);
  size_line_bytes_.append(bytes.substr(0, taken));
  if (end == std::string_view::npos) {
    bytes = {};
    return Progress::More;
  }
  bytes.remove_prefix(end + 1);
  size_line_bytes_ += '\n';
  size_line_ = SizeLine::None;
  size_t used = 0;
  Progress progress = execute(size_line_bytes_, used);
  size_line_bytes_.clear();
  // The only length http-parser reads here is the chunk's size, and it fails on one past about
  // 60 bits: a size no limit takes. An error answer's body ends where that chunk would start.
  if (progress == Progress::Refused && HTTP_PARSER_ERRNO(&parser_) == HPE_INVALID_CONTENT_LENGTH) {
    if (status_ < 400) return refused(AnswerFault::BodyTooLarge);
    fault_ = AnswerFault::None;
    cut_ = true;
    whole_ = true;
    return Progress::Whole;
  }
  return progress;
}

}  // namespace varnel
