#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_util.h"
#include "request_mapping.h"

namespace brellix {

/// Token counts in the Responses shape.
struct Usage {
  int64_t input = 0;
  int64_t cached = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  int64_t total = 0;
};

/// How a response ended, for the log.
struct Outcome {
  /// "completed", "incomplete" or "failed"; empty while the stream is open.
  std::string status;
  std::string error_code;
  std::string error_message;
};

/// Splits an upstream's server-sent-event body into the payloads of its `data:` fields.
class SseReader {
 public:
  /// Feeds raw body bytes; `on_data` gets each complete event's data.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_data);
  /// Delivers a last event the body ended without a blank line after.
  void finish(const std::function<void(std::string_view)>& on_data);

 private:
  void take_line(std::string_view line, const std::function<void(std::string_view)>& on_data);

  std::string partial_;
  std::string data_;
  bool has_data_ = false;
};

/// Makes the ids of response items; tests give a predictable one.
using IdMaker = std::function<std::string(std::string_view prefix)>;

IdMaker random_ids();

/// Turns one Chat Completions stream into Responses events. Feed it the `data:` payloads in order;
/// each call appends the events to send, framed as server-sent events. After a terminal event it ignores further input.
class StreamTranslator {
 public:
  StreamTranslator(const ToolNames& tools, IdMaker ids);

  const std::string& response_id() const { return response_id_; }

  void start(std::string& out);
  void on_data(std::string_view payload, std::string& out);
  /// The upstream answered a streaming request with one whole completion document instead.
  void on_document(std::string_view document, std::string& out);
  /// The upstream body ended, after `[DONE]` or not.
  void on_end(std::string& out);
  /// Ends the response with `response.failed`; items still open are left unfinished.
  void fail(std::string_view code, std::string_view message, std::string& out);
  /// An event Codex parses and ignores, so that its idle timer restarts.
  void keepalive(std::string& out);

  bool finished() const { return !outcome_.status.empty(); }
  const Outcome& outcome() const { return outcome_; }
  const std::optional<Usage>& usage() const { return usage_; }

 private:
  struct OpenText {
    std::string id;
    int64_t index = 0;
    std::string text;
  };
  struct ToolSlot {
    std::optional<int64_t> chat_index;
    std::string chat_id;
    std::string item_id;
    std::string call_id;
    std::string name;
    ToolRef tool;
    bool known = false;
    int64_t index = 0;
    std::string arguments;
  };

  void emit(json event, std::string& out);
  void on_chunk(const json& chunk, std::string& out);
  void on_reasoning(std::string_view text, std::string& out);
  void on_content(std::string_view text, std::string& out);
  void on_tool_call(const json& call, std::string& out);
  void close_reasoning(std::string& out);
  void close_message(std::string& out);
  void close_tools(std::string& out);
  void finish(std::string& out);
  void item_done(int64_t index, json item, std::string& out);
  json response_body(std::string_view status) const;

  const ToolNames& tools_;
  IdMaker ids_;
  std::string response_id_;
  int64_t sequence_ = 0;
  int64_t next_index_ = 0;
  std::optional<OpenText> reasoning_;
  std::optional<OpenText> message_;
  std::vector<ToolSlot> slots_;
  std::vector<std::pair<int64_t, json>> done_items_;
  std::optional<std::string> finish_reason_;
  std::optional<Usage> usage_;
  bool saw_done_ = false;
  Outcome outcome_;
};

/// The Responses usage object for `usage`.
json usage_json(const Usage& usage);

/// Reads a Chat usage object (OpenAI, DeepSeek and Moonshot field names).
std::optional<Usage> parse_usage(const json& usage);

/// One event in server-sent-event framing.
std::string sse_frame(const json& event);

}  // namespace brellix

namespace brellix {

/// The `response.failed` code and message for an upstream that answered `status` with `body`.
struct Failure {
  std::string code;
  std::string message;
};

Failure failure_for_status(long status, std::string_view body, std::string_view retry_after);

/// The error message inside an upstream error body, or the body itself, shortened.
std::string upstream_error_message(std::string_view body);

}  // namespace brellix
