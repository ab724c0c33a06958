#pragma once

// The stream translator that built each event as a JSON tree and serialised it, kept as the oracle
// for the one that writes the events' text directly: for the same upstream stream, both must send
// the same bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream_translator.h"

namespace brellix::oracle {

/// The Responses usage object for `usage`, built as a tree.
json usage_json(const Usage& usage);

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

  void emit(json event, std::string& out);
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
  /// Structured reasoning not yet carried by a reasoning item, merged fragment by fragment.
  json reasoning_details_ = json::array();
  std::vector<std::pair<int64_t, json>> done_items_;
  std::optional<std::string> finish_reason_;
  std::optional<Usage> usage_;
  bool saw_done_ = false;
  Outcome outcome_;
  ChatChunk chunk_;
};

/// One event in server-sent-event framing, as `dump` serialises it.
std::string sse_frame(const json& event);

}  // namespace brellix::oracle
