// brellix's reader of the upstream's event stream on arbitrary bytes, split at arbitrary points: what
// Codex receives is numbered 0, 1, 2... in order, ends in exactly one terminal event, frames as one
// server-sent event each, and a completed response has closed every item it opened.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sse_reader.h"
#include "stream_translator.h"
#include "words.h"

namespace {

bool terminal(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "response.failed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size, so that lines and events break across reads everywhere.
  size_t chunk = data[0] % 64 + 1;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const brellix::ToolNames tools = {{"shell", {"", "shell", false}},
                                    {"apply_patch", {"", "apply_patch", true}},
                                    {"mcp__files__read", {"mcp__files__", "read", false}}};
  int next_id = 0;
  brellix::StreamTranslator translator(tools, [&](std::string_view prefix) {
    return std::string(prefix) + "_" + std::to_string(next_id++);
  });
  std::string sse;
  translator.start(sse);
  brellix::SseReader reader;
  auto on_data = [&](std::string_view payload) { translator.on_data(payload, sse); };
  for (size_t at = 0; at < body.size(); at += chunk) reader.feed(body.substr(at, chunk), on_data);
  reader.finish(on_data);
  translator.on_end(sse);

  if (!translator.finished()) varnel::fuzz::violated("the response ends when the body ends");
  // Each event is one server-sent event: an event line, a data line, a blank line.
  std::vector<brellix::json> events;
  for (std::string_view rest = sse; !rest.empty();) {
    size_t end = rest.find("\n\n");
    if (end == std::string_view::npos) varnel::fuzz::violated("each event is one server-sent event");
    std::string_view frame = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    size_t newline = frame.find('\n');
    if (!frame.starts_with("event: ") || newline == std::string_view::npos ||
        frame.find('\n', newline + 1) != std::string_view::npos || !frame.substr(newline + 1).starts_with("data: ")) {
      varnel::fuzz::violated("each event is one server-sent event");
    }
    auto event = brellix::json::parse(frame.substr(newline + 7), nullptr, false);
    if (event.is_discarded()) varnel::fuzz::violated("each event's data is JSON");
    events.push_back(std::move(event));
  }
  std::set<int64_t> added, done;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    if (event.value("sequence_number", int64_t{-1}) != static_cast<int64_t>(i)) {
      varnel::fuzz::violated("events are numbered in order");
    }
    std::string type = event.value("type", "");
    if (terminal(type) != (i + 1 == events.size())) varnel::fuzz::violated("one terminal event, the last");
    if (type == "response.output_item.added") added.insert(event.value("output_index", int64_t{-1}));
    if (type == "response.output_item.done") done.insert(event.value("output_index", int64_t{-1}));
  }
  if (events.back().value("type", "") == "response.completed" && added != done) {
    varnel::fuzz::violated("a completed response closed every item it opened");
  }
  return 0;
}
