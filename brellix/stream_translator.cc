/*
 * Turns a Chat Completions answer into Responses events. SseReader rebuilds lines from raw bytes
 * and hands each event's payload to a callback; StreamTranslator parses that payload, routes its
 * parts to reasoning, message and tool-call handlers, and appends framed events to the caller's
 * string. Output indexes, sequence numbers and finished items are shared by the handlers, so the
 * final response can list what was streamed. Call start first, then on_data for each payload, then
 * on_end; on_document replaces on_data when the answer is one JSON document. Once an outcome is
 * set, later input adds nothing.
 */
#include "stream_translator.h"

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/format.h>

namespace brellix {

// Reads may split a line anywhere, so the unfinished tail waits in partial_ for the next call. For
// example "data: a" followed by "b\n" is handled as the single line "data: ab".
void SseReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_data) {
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    // With nothing carried over, the line is passed as a view into the caller's bytes and needs no
    // copy.
    if (partial_.empty()) {
      take_line(bytes.substr(0, newline), on_data);
    } else {
      partial_.append(bytes.substr(0, newline));
      std::string line = std::move(partial_);
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // tail.
      partial_.clear();
      take_line(line, on_data);
    }
    bytes.remove_prefix(newline + 1);
  }
}

// The leftover text counts as a full line, and the empty line after it acts as the blank line that
// ends an event. If no data is waiting, that empty line delivers nothing.
void SseReader::finish(const std::function<void(std::string_view)>& on_data) {
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    take_line(line, on_data);
  }
  take_line("", on_data);
}

void SseReader::take_line(std::string_view line, const std::function<void(std::string_view)>& on_data) {
  // Lines may end in CRLF. The carriage return must go before the empty check, or "\r" would not
  // count as the blank line that ends an event.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The flag, not the length of data_, tells whether an event has data: a bare "data:" line
    // still delivers an empty payload, while repeated blank lines deliver nothing.
    if (has_data_) {
      // The state is reset before the callback runs, so the next event starts empty whatever the
      // callback does.
      std::string data = std::move(data_);
      data_.clear();
      has_data_ = false;
      on_data(data);
    }
    return;
  }
  if (!line.starts_with("data:")) return;  // comments, event names, ids, retry hints
  line.remove_prefix(5);
  // Only one space belongs to the framing; "data:  x" yields " x".
  if (line.starts_with(' ')) line.remove_prefix(1);
  // Several data lines in one event are joined with newlines: "line1" and "line2" become
  // "line1\nline2".
  if (has_data_) data_ += '\n';
  data_.append(line);
  has_data_ = true;
}

// The engine sits behind a shared_ptr so that copies of the returned function advance one
// generator instead of repeating the same sequence. Each id is the prefix, an underscore and 24
// hex digits, 16 from the first draw and 8 from the low half of the second.
IdMaker random_ids() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine](std::string_view prefix) {
    return fmt::format("{}_{:016x}{:08x}", prefix, (*engine)(), static_cast<uint32_t>((*engine)()));
  };
}

namespace {

// Missing keys, strings, booleans and null all read as absent. Fractions are truncated toward
// zero, so 3.9 gives 3.
std::optional<int64_t> integer(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Counts and indexes no int64 holds are nonsense from the upstream; converting them is undefined.
  if (value->is_number_float()) {
    double number = value->get<double>();
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    // Both bounds are exclusive.
    if (!(number > -0x1p63 && number < 0x1p63)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  // Without this check a value above INT64_MAX would wrap; 18446744073709551615 would come out as
  // -1.
  if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t{INT64_MAX}) return std::nullopt;
  return value->get<int64_t>();
}

// Call ids for upstreams that send none, in the strictest form seen (Mistral's nine alphanumerics).
std::string make_call_id() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 engine{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the closing NUL: 62 characters give a size of 63,
  // so the last valid index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
  std::string id;
  for (int i = 0; i < 9; ++i) id += alphabet[pick(engine)];
  return id;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, hence the unsigned char parameter for bytes
  // above 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Missing counts become 0, but a usage value that is not an object gives nullopt, which keeps "no
// usage" apart from "zero tokens".
std::optional<Usage> parse_usage(const json& usage) {
  if (!usage.is_object()) return std::nullopt;
  Usage u;
  u.input = integer(usage, "prompt_tokens").value_or(0);
  u.output = integer(usage, "completion_tokens").value_or(0);
  // The first place that holds a number wins, even if that number is 0. The optional is what
  // separates a reported 0 from a field that is absent.
  std::optional<int64_t> cached;
  if (const json* details = object_member(usage, "prompt_tokens_details")) cached = integer(*details, "cached_tokens");
  if (!cached) cached = integer(usage, "prompt_cache_hit_tokens");
  if (!cached) cached = integer(usage, "cached_tokens");
  u.cached = cached.value_or(0);
  if (const json* details = object_member(usage, "completion_tokens_details")) {
    u.reasoning = integer(*details, "reasoning_tokens").value_or(0);
  }
  int64_t sum = 0;
  // The sum serves only when the upstream sends no total: 100 and 7 give 107. Signed overflow
  // would be undefined, so the sum is capped instead.
  if (__builtin_add_overflow(u.input, u.output, &sum)) sum = INT64_MAX;
  u.total = integer(usage, "total_tokens").value_or(sum);
  return u;
}

json usage_json(const Usage& usage) {
  return {{"input_tokens", usage.input},
          {"input_tokens_details", {{"cached_tokens", usage.cached}}},
          {"output_tokens", usage.output},
          {"output_tokens_details", {{"reasoning_tokens", usage.reasoning}}},
          {"total_tokens", usage.total}};
}

std::string sse_frame(const json& event) {
  return fmt::format("event: {}\ndata: {}\n\n", string_member(event, "type"), dump(event));
}

// Tries the known error shapes in turn: "error" as a string, "error.message", a top-level
// "message", then "detail", which is dumped as JSON if it is not a string. When none gives text,
// the trimmed body is used, up to 500 bytes.
std::string upstream_error_message(std::string_view body) {
  json parsed = parse_json(body);
  std::string message;
  if (const json* error = member(parsed, "error")) {
    if (error->is_string()) message = error->get<std::string>();
    if (message.empty()) message = string_member(*error, "message");
  }
  if (message.empty()) message = string_member(parsed, "message");
  if (message.empty()) {
    if (const json* detail = member(parsed, "detail")) message = detail->is_string() ? detail->get<std::string>() : dump(*detail);
  }
  if (message.empty()) {
    std::string_view text = body;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    message = text.empty() ? "(empty body)" : std::string(text.substr(0, 500));
  }
  return message;
}

// The code tells the client how to react, and the message keeps the upstream status and text. The
// order matters only for 429, which returns before the text is examined.
Failure failure_for_status(long status, std::string_view body, std::string_view retry_after) {
  std::string message = fmt::format("upstream {}: {}", status, upstream_error_message(body));
  if (status == 429) {
    // Retry-After can also hold an HTTP date, which would make no sense in front of the "s", so
    // only a string of digits is quoted.
    if (!retry_after.empty() && std::ranges::all_of(retry_after, [](unsigned char c) { return std::isdigit(c); })) {
      message += fmt::format(" (try again in {}s)", retry_after);
    }
    return {"rate_limit_exceeded", std::move(message)};
  }
  if (status == 400 || status == 404 || status == 413 || status == 422) {
    // Hosts report an overlong prompt under several statuses and wordings, so the lowercased text
    // decides. "This model's maximum context length is 8192 tokens" gives context_length_exceeded,
    // and "bad tool schema" gives invalid_prompt.
    std::string lower = lowercase(message);
    bool context = lower.find("maximum context length") != std::string::npos ||
                   lower.find("context_length") != std::string::npos ||
                   lower.find("context length") != std::string::npos || lower.find("too long") != std::string::npos;
    return {context ? "context_length_exceeded" : "invalid_prompt", std::move(message)};
  }
  // Fatal for Codex: retrying a refused key or an empty balance cannot help.
  if (status == 401 || status == 402 || status == 403) return {"invalid_prompt", std::move(message)};
  return {"server_error", std::move(message)};
}

// tools_ is a reference, so the map must outlive the translator. ids_ is declared before
// response_id_, which lets the response id be drawn from the function just moved in.
StreamTranslator::StreamTranslator(const ToolNames& tools, IdMaker ids)
    : tools_(tools), ids_(std::move(ids)), response_id_(ids_("resp")) {}

// Every event passes through here, so sequence numbers start at 0 and have no gaps. The event is
// taken by value because it is stamped before framing.
void StreamTranslator::emit(json event, std::string& out) {
  event["sequence_number"] = sequence_++;
  out += sse_frame(event);
}

void StreamTranslator::start(std::string& out) {
  emit({{"type", "response.created"},
        {"response", {{"id", response_id_}, {"status", "in_progress"}, {"output", json::array()}}}},
       out);
}

// Takes a sequence number like other events, and stays silent after the terminal event so that
// nothing follows it.
void StreamTranslator::keepalive(std::string& out) {
  if (finished()) return;
  emit({{"type", "response.in_progress"}, {"response", {{"id", response_id_}, {"status", "in_progress"}}}}, out);
}

// "[DONE]" is not JSON and must be caught before parsing. It ends the response at once, so on_end
// has nothing left to do afterwards.
void StreamTranslator::on_data(std::string_view payload, std::string& out) {
  if (finished() || saw_done_) return;
  if (payload == "[DONE]") {
    saw_done_ = true;
    finish(out);
    return;
  }
  json chunk = parse_json(payload);
  if (chunk.is_discarded()) return;  // a stray non-JSON line carries nothing to translate
  on_chunk(chunk, out);
}

void StreamTranslator::on_document(std::string_view document, std::string& out) {
  if (finished() || saw_done_) return;
  json answer = parse_json(document);
  // Valid JSON is not enough: an array such as [1,2] parses but cannot be an answer, and it ends
  // the response as failed.
  if (answer.is_discarded() || !answer.is_object()) {
    fail("server_error", "upstream answered with a JSON document that is not a chat completion", out);
    return;
  }
  // A whole completion reads as one chunk whose delta is the message; its tool calls carry no
  // index, which the stream form needs to tell calls apart.
  if (auto choices = answer.find("choices");
      choices != answer.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
    json& choice = choices->front();
    if (auto message = choice.find("message"); message != choice.end() && message->is_object()) {
      // The message is moved out before its key is erased, since erasing destroys the stored value
      // and invalidates the iterator.
      json delta = std::move(*message);
      choice.erase(message);
      if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
        for (size_t i = 0; i < calls->size(); ++i) {
          if ((*calls)[i].is_object() && !(*calls)[i].contains("index")) (*calls)[i]["index"] = i;
        }
      }
      choice["delta"] = std::move(delta);
    }
  }
  on_chunk(answer, out);
  // on_chunk may already have failed the response because of an "error" member. Otherwise the
  // document is complete in itself and needs no "[DONE]" to be finished.
  if (!finished()) {
    saw_done_ = true;
    finish(out);
  }
}

void StreamTranslator::on_chunk(const json& chunk, std::string& out) {
  // A null "error" beside normal content is not a failure.
  if (const json* error = member(chunk, "error"); error != nullptr && !error->is_null()) {
    fail("server_error", fmt::format("upstream error: {}", upstream_error_message(dump(chunk))), out);
    return;
  }
  if (const json* usage = object_member(chunk, "usage")) usage_ = parse_usage(*usage);
  const json* choices = array_member(chunk, "choices");
  // A chunk with an empty choices array can still carry usage, which is why usage is read before
  // this return. Later usage replaces earlier usage.
  if (choices == nullptr || choices->empty()) return;
  const json& choice = choices->front();
  // Moonshot reports streaming usage inside the choice.
  if (const json* usage = object_member(choice, "usage")) usage_ = parse_usage(*usage);
  if (const json* delta = object_member(choice, "delta")) {
    // Within one delta the order is reasoning, content, tool calls. A whole document arrives as
    // one delta, so this order also sets the order of its output items.
    std::string_view reasoning = string_member(*delta, "reasoning_content");
    if (reasoning.empty()) reasoning = string_member(*delta, "reasoning");
    if (!reasoning.empty()) on_reasoning(reasoning, out);
    if (std::string_view content = string_member(*delta, "content"); !content.empty()) on_content(content, out);
    if (const json* calls = array_member(*delta, "tool_calls")) {
      for (const json& call : *calls) on_tool_call(call, out);
    }
  }
  if (std::string_view reason = string_member(choice, "finish_reason"); !reason.empty()) {
    // The reason is only stored here, because a usage chunk may still follow; finish acts on it.
    finish_reason_ = std::string(reason);
  }
}

// At most one of the reasoning and message items is open at a time. Reasoning that resumes after
// text therefore starts a new item with a new index instead of extending the earlier one.
void StreamTranslator::on_reasoning(std::string_view text, std::string& out) {
  close_message(out);
  if (!reasoning_) {
    reasoning_ = OpenText{ids_("rs"), next_index_++, {}};
    emit({{"type", "response.output_item.added"},
          {"output_index", reasoning_->index},
          {"item", {{"type", "reasoning"}, {"id", reasoning_->id}, {"summary", json::array()}, {"content", json::array()}}}},
         out);
  }
  reasoning_->text.append(text);
  emit({{"type", "response.reasoning_text.delta"},
        {"item_id", reasoning_->id},
        {"output_index", reasoning_->index},
        {"content_index", 0},
        {"delta", text}},
       out);
}

// Mirror of on_reasoning: the first text opens the message and its single content part, and later
// pieces only add deltas. The full text is also collected because the closing events repeat it.
void StreamTranslator::on_content(std::string_view text, std::string& out) {
  close_reasoning(out);
  if (!message_) {
    message_ = OpenText{ids_("msg"), next_index_++, {}};
    emit({{"type", "response.output_item.added"},
          {"output_index", message_->index},
          {"item",
           {{"type", "message"}, {"id", message_->id}, {"role", "assistant"}, {"status", "in_progress"}, {"content", json::array()}}}},
         out);
    emit({{"type", "response.content_part.added"},
          {"item_id", message_->id},
          {"output_index", message_->index},
          {"content_index", 0},
          {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}},
         out);
  }
  message_->text.append(text);
  emit({{"type", "response.output_text.delta"},
        {"item_id", message_->id},
        {"output_index", message_->index},
        {"content_index", 0},
        {"delta", text}},
       out);
}

// Fragments of parallel calls may interleave, so each call keeps a slot until finish. Text or
// reasoning that arrives later does not close the slots.
void StreamTranslator::on_tool_call(const json& call, std::string& out) {
  close_reasoning(out);
  close_message(out);
  std::optional<int64_t> chat_index = integer(call, "index");
  std::string_view chat_id = string_member(call, "id");
  ToolSlot* slot = nullptr;
  for (ToolSlot& s : slots_) {
    // The index decides when the fragment has one, because continuation fragments may omit the id.
    // The id is compared only when there is no index.
    if (chat_index ? s.chat_index == chat_index : (!chat_id.empty() && s.chat_id == chat_id)) slot = &s;
  }
  const json* function = object_member(call, "function");
  std::string_view arguments = function ? string_member(*function, "arguments") : std::string_view();
  if (slot == nullptr) {
    ToolSlot fresh;
    fresh.chat_index = chat_index;
    fresh.chat_id = chat_id;
    fresh.call_id = chat_id.empty() ? make_call_id() : std::string(chat_id);
    fresh.name = function ? std::string(string_member(*function, "name")) : std::string();
    // tools_ is keyed by the name used on the Chat side. An entry "clock__sleep" can map to tool
    // "sleep" in namespace "clock", and the events carry those two.
    if (auto it = tools_.find(fresh.name); it != tools_.end()) {
      fresh.tool = it->second;
      fresh.known = true;
    } else {
      // An unknown name goes back as is: Codex tells the model the call is unsupported.
      fresh.tool = ToolRef{"", fresh.name, false};
    }
    fresh.item_id = ids_(fresh.tool.custom ? "ctc" : "fc");
    fresh.index = next_index_++;
    json item;
    if (fresh.tool.custom) {
      item = {{"type", "custom_tool_call"}, {"id", fresh.item_id}, {"call_id", fresh.call_id},
              {"name", fresh.tool.name}, {"input", ""}, {"status", "in_progress"}};
    } else {
      item = {{"type", "function_call"}, {"id", fresh.item_id}, {"call_id", fresh.call_id},
              {"name", fresh.tool.name}, {"arguments", ""}, {"status", "in_progress"}};
    }
    // The "functions" namespace is left out of the item, just as an empty one is.
    if (!fresh.tool.ns.empty() && fresh.tool.ns != "functions") item["namespace"] = fresh.tool.ns;
    emit({{"type", "response.output_item.added"}, {"output_index", fresh.index}, {"item", std::move(item)}}, out);
    slots_.push_back(std::move(fresh));
    // The pointer is taken after push_back, since growing the vector may move its elements.
    slot = &slots_.back();
  } else if (slot->name.empty() && function != nullptr && !string_member(*function, "name").empty()) {
    slot->name = string_member(*function, "name");
  }
  // An opening fragment often has no arguments; the item has been announced by then and no empty
  // delta is sent.
  if (arguments.empty()) return;
  slot->arguments.append(arguments);
  // Freeform input is JSON-wrapped on the Chat side, so its raw text is only known at the end.
  if (!slot->tool.custom) {
    emit({{"type", "response.function_call_arguments.delta"},
          {"item_id", slot->item_id},
          {"output_index", slot->index},
          {"delta", arguments}},
         out);
  }
}

void StreamTranslator::item_done(int64_t index, json item, std::string& out) {
  // The item is copied into the event and then moved into done_items_, so the final response
  // repeats exactly what was sent.
  emit({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}}, out);
  done_items_.emplace_back(index, std::move(item));
}

void StreamTranslator::close_reasoning(std::string& out) {
  if (!reasoning_) return;
  // The state is moved out and reset first, so the next reasoning text opens a new item.
  OpenText r = std::move(*reasoning_);
  reasoning_.reset();
  item_done(r.index,
            {{"type", "reasoning"},
             {"id", r.id},
             {"summary", json::array()},
             {"content", json::array({{{"type", "reasoning_text"}, {"text", r.text}}})}},
            out);
}

void StreamTranslator::close_message(std::string& out) {
  if (!message_) return;
  OpenText m = std::move(*message_);
  message_.reset();
  json part = {{"type", "output_text"}, {"text", m.text}, {"annotations", json::array()}};
  // The closing order mirrors the opening: text, content part, then item.
  emit({{"type", "response.output_text.done"}, {"item_id", m.id}, {"output_index", m.index}, {"content_index", 0}, {"text", m.text}},
       out);
  emit({{"type", "response.content_part.done"}, {"item_id", m.id}, {"output_index", m.index}, {"content_index", 0}, {"part", part}},
       out);
  item_done(m.index,
            {{"type", "message"}, {"id", m.id}, {"role", "assistant"}, {"status", "completed"}, {"content", json::array({part})}},
            out);
}

void StreamTranslator::close_tools(std::string& out) {
  std::vector<ToolSlot> slots = std::move(slots_);
  slots_.clear();
  // Calls are closed by Chat index; those without one go last, in arrival order. Indexes 1, none,
  // 0 are closed as 0, 1, none. Each keeps the output index it was given on opening.
  std::ranges::stable_sort(slots, {}, [](const ToolSlot& s) { return s.chat_index.value_or(INT64_MAX); });
  for (ToolSlot& slot : slots) {
    json item;
    if (slot.tool.custom) {
      // {"input":"text(1);"} yields text(1);. If the arguments do not parse or "input" is not a
      // string, the collected text is passed on unchanged.
      json parsed = parse_json(slot.arguments);
      const json* input = member(parsed, "input");
      std::string text = input != nullptr && input->is_string() ? input->get<std::string>() : slot.arguments;
      item = {{"type", "custom_tool_call"}, {"id", slot.item_id}, {"call_id", slot.call_id},
              {"name", slot.tool.name}, {"input", std::move(text)}, {"status", "completed"}};
    } else {
      // Codex cannot parse an empty argument string, while "{}" is a valid call without arguments.
      std::string arguments = slot.arguments.empty() ? "{}" : slot.arguments;
      emit({{"type", "response.function_call_arguments.done"}, {"item_id", slot.item_id}, {"output_index", slot.index},
            {"arguments", arguments}},
           out);
      item = {{"type", "function_call"}, {"id", slot.item_id}, {"call_id", slot.call_id},
              {"name", slot.tool.name}, {"arguments", std::move(arguments)}, {"status", "completed"}};
    }
    if (!slot.tool.ns.empty() && slot.tool.ns != "functions") item["namespace"] = slot.tool.ns;
    item_done(slot.index, std::move(item), out);
  }
}

json StreamTranslator::response_body(std::string_view status) const {
  std::vector<std::pair<int64_t, json>> items = done_items_;
  // Items can finish out of order: a call opened at index 0 closes after a message opened at index
  // 1. Sorting by index restores the order in which they were announced.
  std::ranges::stable_sort(items, {}, &std::pair<int64_t, json>::first);
  json output = json::array();
  for (auto& [index, item] : items) output.push_back(std::move(item));
  json response = {{"id", response_id_}, {"status", status}, {"output", std::move(output)}};
  if (usage_) response["usage"] = usage_json(*usage_);
  return response;
}

void StreamTranslator::finish(std::string& out) {
  if (finished()) return;
  std::string reason = finish_reason_.value_or("");
  // Both failure reasons are handled before anything is closed, so open items get no done event.
  if (reason == "content_filter") {
    fail("invalid_prompt", "upstream content filter stopped the response", out);
    return;
  }
  if (reason == "insufficient_system_resource") {
    fail("server_error", "upstream ran out of capacity (insufficient_system_resource)", out);
    return;
  }
  // Closed before the "length" branch so that text cut by the limit still appears in the
  // incomplete response.
  close_reasoning(out);
  close_message(out);
  if (reason == "length") {
    // Calls cut off by the limit have partial arguments: they must not run.
    slots_.clear();
    json response = response_body("incomplete");
    response["incomplete_details"] = {{"reason", "max_output_tokens"}};
    emit({{"type", "response.incomplete"}, {"response", std::move(response)}}, out);
    outcome_ = {"incomplete", "max_output_tokens", {}};
    return;
  }
  // Must run before response_body, which lists only items already in done_items_. Any other
  // reason, or none at all, counts as completed.
  close_tools(out);
  emit({{"type", "response.completed"}, {"response", response_body("completed")}}, out);
  outcome_ = {"completed", {}, {}};
}

void StreamTranslator::on_end(std::string& out) {
  if (finished()) return;
  // Either "[DONE]" or a finish reason proves the answer ended. With neither, the connection was
  // cut and partial text must not pass as complete.
  if (!saw_done_ && !finish_reason_) {
    fail("server_error", "upstream stream ended before completion", out);
    return;
  }
  finish(out);
}

// The first terminal event wins; a later failure is ignored. The event carries no output list.
void StreamTranslator::fail(std::string_view code, std::string_view message, std::string& out) {
  if (finished()) return;
  emit({{"type", "response.failed"},
        {"response", {{"id", response_id_}, {"status", "failed"}, {"error", {{"code", code}, {"message", message}}}}}},
       out);
  outcome_ = {"failed", std::string(code), std::string(message)};
}

}  // namespace brellix
