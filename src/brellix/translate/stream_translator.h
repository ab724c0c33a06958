#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_chunk_reader.h"
#include "json_util.h"
#include "request_mapping.h"
#include "usage.h"

namespace brellix {

/// How a response ended, for the log.
struct Outcome {
  /// "completed", "incomplete" or "failed"; empty while the stream is open.
  std::string status;
  std::string error_code;
  std::string error_message;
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
  /// Forgets what an upstream sent before its answer failed with nothing output yet, so that
  /// another upstream's answer continues the same response: same id, next sequence number.
  void begin_again();
  /// The final response names `model`: the model that really answered, when another did than the
  /// one asked for.
  void name_model(std::string model) { served_model_ = std::move(model); }

  bool finished() const { return !outcome_.status.empty(); }
  const Outcome& outcome() const { return outcome_; }
  const std::optional<Usage>& usage() const { return usage_; }

 private:
  // A delta event rendered around its text: the head ends at `"delta":`, the middle at
  // `"sequence_number":`. Its bytes are those `emit` would write for the same event.
  struct DeltaFrame {
    std::string head;
    std::string middle;
    std::string tail;
  };
  struct OpenText {
    std::string id;
    int64_t index = 0;
    std::string text;
    DeltaFrame frame;
  };
  struct ToolSlot {
    std::optional<int64_t> chat_index;
    std::string chat_id;
    std::string item_id;
    std::string call_id;
    std::string name;
    ToolRef tool;
    /// Whether `output_item.added` went out; it waits for the name, which may come late.
    bool announced = false;
    int64_t index = 0;
    std::string arguments;
    DeltaFrame frame;
  };

  /// Writes `event: type`, the data line's opening brace, and the members `write` appends (each
  /// followed by a comma), then the sequence number and the type. Members go in the order
  /// nlohmann::json's `dump` sorts an object's keys, so that an event's bytes are the serialised
  /// event's; every event's other members sort before "sequence_number".
  template <class Members>
  void emit(std::string_view type, std::string& out, Members write);
  static DeltaFrame delta_frame(std::string_view type, const std::string& item_id, int64_t index, bool content_index);
  void emit_delta(const DeltaFrame& frame, std::string_view text, std::string& out);
  void on_chunk(const ChatChunk& chunk, std::string_view payload, std::string& out);
  void on_reasoning(std::string_view text, std::string& out);
  void on_reasoning_details(const std::vector<json>& details, std::string& out);
  void on_content(std::string_view text, std::string& out);
  void on_tool_call(const ToolCallFragment& call, std::string& out);
  void announce(ToolSlot& slot, std::string& out);
  void open_reasoning(std::string& out);
  void close_reasoning(std::string& out);
  void close_message(std::string& out);
  void close_tools(std::string& out);
  void finish(std::string& out);
  void item_done(int64_t index, std::string item, std::string& out);
  void tool_item(const ToolSlot& slot, std::string_view value, std::string_view status, std::string& out) const;
  void response_body(std::string_view status, std::string_view incomplete_reason, std::string& out) const;

  const ToolNames& tools_;
  IdMaker ids_;
  std::string response_id_;
  int64_t sequence_ = 0;
  int64_t next_index_ = 0;
  std::optional<OpenText> reasoning_;
  std::optional<OpenText> message_;
  std::vector<ToolSlot> slots_;
  /// Structured reasoning not yet carried by a reasoning item, merged fragment by fragment.
  json reasoning_details_ = json::array();
  /// Each finished item's JSON text, by output index, for the final response.
  std::vector<std::pair<int64_t, std::string>> done_items_;
  std::optional<std::string> finish_reason_;
  std::optional<Usage> usage_;
  bool saw_done_ = false;
  std::string served_model_;
  Outcome outcome_;
  ChatChunk chunk_;
};

}  // namespace brellix
