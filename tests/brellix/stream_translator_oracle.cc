/*
 * Translates chat-completion chunks into response events, building nearly every event as a JSON
 * tree and appending its SSE text to the caller's `out`. The caller runs start, then on_data for
 * each payload or on_document for a whole answer, then on_end. Both inputs meet in on_chunk, which
 * hands reasoning, text and tool calls to their handlers. A reasoning item and a message are never
 * open together, while tool calls stay in slots_ until the end. Closed items collect in
 * done_items_ for the final response, and finish or fail sends the last event and records
 * outcome_.
 */
#include "stream_translator_oracle.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "json_text.h"
#include "upstream_failure.h"

namespace brellix::oracle {

std::string sse_frame(const json& event) {
  return fmt::format("event: {}\ndata: {}\n\n", string_or_empty(event, "type"), dump(event));
}

namespace {

// Call ids for upstreams that send none, in the strictest form seen (Mistral's nine alphanumerics).
std::string make_call_id() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One engine per thread, seeded on first use, so concurrent translators need no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the terminating NUL: 62 characters give a sizeof of
  // 63, so the last index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
  std::string id;
  for (int i = 0; i < 9; ++i) id += alphabet[pick(engine)];
  return id;
}

}  // namespace

// The response takes the first id. Members initialise in declaration order, so ids_ has to stay
// declared ahead of response_id_, which calls it.
StreamTranslator::StreamTranslator(const ToolNames& tools, IdMaker ids)
    : tools_(tools), ids_(std::move(ids)), response_id_(ids_("resp")) {}

void StreamTranslator::emit(json event, std::string& out) {
  // Numbered at the moment of sending; emit_delta draws on the same counter, so the numbers follow
  // the order of the bytes in `out`.
  event["sequence_number"] = sequence_++;
  out += sse_frame(event);
}

// Members in the order `dump` writes them (sorted), so that the rendered bytes are the serialised
// event's.
StreamTranslator::DeltaFrame StreamTranslator::delta_frame(std::string_view type, const std::string& item_id, int64_t index,
                                                           bool content_index) {
  DeltaFrame frame;
  // Argument deltas of function calls have no content_index, hence the switch. The head stops
  // right after the "delta" key, where the text goes.
  frame.head = fmt::format("event: {}\ndata: {{{}\"delta\":", type, content_index ? "\"content_index\":0," : "");
  // Stops just before the sequence number, which is not known until a delta is sent; id and index
  // stay fixed while the item is open.
  frame.middle = fmt::format(",\"item_id\":{},\"output_index\":{},\"sequence_number\":", dump(json(item_id)), index);
  frame.tail = fmt::format(",\"type\":\"{}\"}}\n\n", type);
  return frame;
}

// Fills the two gaps of a prepared frame, the text and the sequence number, without building a
// tree for each delta. The string written between head and middle must bring its own quotes, as
// neither part has them.
void StreamTranslator::emit_delta(const DeltaFrame& frame, std::string_view text, std::string& out) {
  out += frame.head;
  varnel::append_json_string(out, text);
  out += frame.middle;
  fmt::format_to(std::back_inserter(out), "{}", sequence_++);
  out += frame.tail;
}

void StreamTranslator::start(std::string& out) {
  emit({{"type", "response.created"},
        {"response", {{"id", response_id_}, {"status", "in_progress"}, {"output", json::array()}}}},
       out);
}

// Takes a sequence number like other events but leaves the open items alone, so it can come
// between two deltas.
void StreamTranslator::keepalive(std::string& out) {
  if (finished()) return;
  emit({{"type", "response.in_progress"}, {"response", {{"id", response_id_}, {"status", "in_progress"}}}}, out);
}

void StreamTranslator::on_data(std::string_view payload, std::string& out) {
  if (finished() || saw_done_) return;
  if (payload == "[DONE]") {
    // A stream that ends with [DONE] and never gave a finish_reason still completes, because
    // finish reads a missing reason as an empty one.
    saw_done_ = true;
    finish(out);
    return;
  }
  // A stray non-JSON line carries nothing to translate.
  if (!read_chunk(payload, chunk_)) return;
  // The raw payload goes along because on_chunk takes the text of an upstream error from it.
  on_chunk(chunk_, payload, out);
}

void StreamTranslator::on_document(std::string_view document, std::string& out) {
  if (finished() || saw_done_) return;
  json answer = parse_json(document);
  if (answer.is_discarded() || !answer.is_object()) {
    fail("server_error", "upstream answered with a JSON document that is not a chat completion", out);
    return;
  }
  // A whole completion reads as one chunk whose delta is the message; its tool calls carry no
  // index, which the stream form needs to tell calls apart.
  if (auto choices = answer.find("choices");
      choices != answer.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
    // Only the first choice is rewritten. Its other members, such as finish_reason, stay where a
    // stream chunk has them.
    json& choice = choices->front();
    if (auto message = choice.find("message"); message != choice.end() && message->is_object()) {
      json delta = std::move(*message);
      choice.erase(message);
      if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
        for (size_t i = 0; i < calls->size(); ++i) {
          // Two calls without an index become 0 and 1. Left without index and id, the second would
          // be taken by on_tool_call as more arguments of the first.
          if ((*calls)[i].is_object() && !(*calls)[i].contains("index")) (*calls)[i]["index"] = i;
        }
      }
      choice["delta"] = std::move(delta);
    }
  }
  // Written back to text so that a document goes through the same read_chunk and on_chunk as a
  // stream.
  std::string chunk_text = dump(answer);
  if (read_chunk(chunk_text, chunk_)) on_chunk(chunk_, chunk_text, out);
  // An error in the document has already ended the response through on_chunk. Otherwise the
  // document is its own end and needs neither [DONE] nor a finish_reason.
  if (!finished()) {
    saw_done_ = true;
    finish(out);
  }
}

// An error ends the response before anything else in the chunk is used. Otherwise the order here
// sets the order of output: a chunk with both reasoning and content sends the reasoning first and
// gives it the lower output index.
void StreamTranslator::on_chunk(const ChatChunk& chunk, std::string_view payload, std::string& out) {
  if (chunk.error) {
    fail("server_error", fmt::format("upstream error: {}", upstream_error_message(payload)), out);
    return;
  }
  // Moonshot reports streaming usage inside the choice. A usage object without counts (some hosts
  // send one on every chunk) does not undo counts already seen.
  std::optional<Usage> usage;
  // Counts in the choice win over those at the top level, and newer counts replace older ones
  // whole; they are not added up.
  if (chunk.choice_usage) usage = parse_usage(*chunk.choice_usage);
  if (!usage && chunk.usage) usage = parse_usage(*chunk.usage);
  if (usage) usage_ = usage;
  std::string_view reasoning = chunk.reasoning_content;
  // When a chunk fills both fields, only reasoning_content is sent.
  if (reasoning.empty()) reasoning = chunk.reasoning;
  if (!reasoning.empty()) on_reasoning(reasoning, out);
  if (!chunk.reasoning_details.empty()) on_reasoning_details(chunk.reasoning_details, out);
  if (!chunk.content.empty()) on_content(chunk.content, out);
  for (const ToolCallFragment& call : chunk.tool_calls) on_tool_call(call, out);
  // Only noted here, since usage may still come in a later chunk; finish acts on it.
  if (!chunk.finish_reason.empty()) finish_reason_ = chunk.finish_reason;
}

// Does nothing while an item is open, so callers need not check. The output index taken here is
// the item's final place in the response, whenever it closes.
void StreamTranslator::open_reasoning(std::string& out) {
  if (reasoning_) return;
  reasoning_ = OpenText{ids_("rs"), next_index_++, {}, {}};
  reasoning_->frame = delta_frame("response.reasoning_text.delta", reasoning_->id, reasoning_->index, true);
  emit({{"type", "response.output_item.added"},
        {"output_index", reasoning_->index},
        {"item", {{"type", "reasoning"}, {"id", reasoning_->id}, {"summary", json::array()}, {"content", json::array()}}}},
       out);
}

void StreamTranslator::on_reasoning(std::string_view text, std::string& out) {
  // Reasoning after text closes the message, so text, reasoning, text become three items with
  // indexes 0, 1 and 2. Open tool calls are left as they are.
  close_message(out);
  open_reasoning(out);
  // Kept as well as sent, because close_reasoning repeats the whole text in the finished item.
  reasoning_->text.append(text);
  emit_delta(reasoning_->frame, text, out);
}

namespace {

// Streamed reasoning details are fragments: entries with the same index and type are one block
// whose texts continue each other, while other members (signature, id, format) come once.
void merge_detail(json& details, const json& fragment) {
  if (!fragment.is_object()) return;
  // A fragment without an index cannot be matched to a block and is appended as an entry of its
  // own.
  std::optional<int64_t> index = integer_member(fragment, "index");
  if (index) {
    for (json& entry : details) {
      if (integer_member(entry, "index") != index || string_or_empty(entry, "type") != string_or_empty(fragment, "type")) continue;
      for (const auto& [key, value] : fragment.items()) {
        auto it = entry.find(key);
        // Text "a" with a null signature, then text "b" with signature "s", merge into text "ab"
        // and signature "s". A later null never wipes out a value already held.
        if (value.is_string() && (key == "text" || key == "summary" || key == "data") && it != entry.end() && it->is_string()) {
          it->get_ref<std::string&>() += value.get_ref<const std::string&>();
        } else if (!value.is_null() || it == entry.end()) {
          entry[key] = value;
        }
      }
      return;
    }
  }
  details.push_back(fragment);
}

}  // namespace

void StreamTranslator::on_reasoning_details(const std::vector<json>& details, std::string& out) {
  // Merged whether or not a reasoning item is open; the next close_reasoning sends what has
  // gathered and empties it.
  for (const json& fragment : details) merge_detail(reasoning_details_, fragment);
  // Details that come alone open their reasoning item; beside text or calls they wait for the end.
  if (!message_ && slots_.empty()) open_reasoning(out);
}

void StreamTranslator::on_content(std::string_view text, std::string& out) {
  close_reasoning(out);
  // The first text announces the item, then its single part, and only then sends a delta. Later
  // text reuses the open message, so its deltas all go to content_index 0.
  if (!message_) {
    message_ = OpenText{ids_("msg"), next_index_++, {}, {}};
    message_->frame = delta_frame("response.output_text.delta", message_->id, message_->index, true);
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
  emit_delta(message_->frame, text, out);
}

void StreamTranslator::on_tool_call(const ToolCallFragment& call, std::string& out) {
  close_reasoning(out);
  close_message(out);
  ToolSlot* slot = nullptr;
  // There is no break, so the last match wins: after calls "a" and "b", both numbered 0, a
  // fragment numbered 0 without an id continues "b".
  if (call.index) {
    // Some upstreams number every call 0 and tell them apart by id alone.
    for (ToolSlot& s : slots_) {
      if (s.chat_index == call.index && (call.id.empty() || s.chat_id.empty() || s.chat_id == call.id)) slot = &s;
    }
  } else if (!call.id.empty()) {
    for (ToolSlot& s : slots_) {
      if (s.chat_id == call.id) slot = &s;
    }
  } else if (!slots_.empty()) {
    // Neither index nor id: the rest of the call being streamed.
    slot = &slots_.back();
  }
  if (slot == nullptr) {
    // chat_id stays empty when the upstream sent no id, even though call_id gets a made-up one;
    // that lets a real id be adopted later. The output index is taken now, before the name may be
    // known.
    ToolSlot fresh;
    fresh.chat_index = call.index;
    fresh.chat_id = call.id;
    fresh.call_id = call.id.empty() ? make_call_id() : call.id;
    fresh.index = next_index_++;
    slots_.push_back(std::move(fresh));
    // Taken after push_back, which may move the slots.
    slot = &slots_.back();
  } else if (!slot->announced && slot->chat_id.empty() && !call.id.empty()) {
    // Possible only before the announcement, since the added event has then already shown call_id
    // to the client.
    slot->chat_id = call.id;
    slot->call_id = call.id;
  }
  if (slot->name.empty()) slot->name = call.name;
  slot->arguments.append(call.arguments);
  // Arguments wait until the name is known. If `{"a"` comes first and `:1}` comes with the name,
  // announce sends `{"a":1}` as one delta, so this fragment must not be sent again here.
  if (!slot->announced) {
    if (!slot->name.empty()) announce(*slot, out);
  } else if (!call.arguments.empty() && !slot->tool.custom) {
    emit_delta(slot->frame, call.arguments, out);
  }
}

// Sends the added event once a slot's name is known, or from close_tools if it never came. The
// lookup splits the flat chat name: an entry can turn mcp__files__read into namespace mcp__files__
// and name read.
void StreamTranslator::announce(ToolSlot& slot, std::string& out) {
  if (auto it = tools_.find(slot.name); it != tools_.end()) {
    slot.tool = it->second;
  } else {
    // An unknown name goes back as is: Codex tells the model the call is unsupported.
    slot.tool = ToolRef{"", slot.name, false};
  }
  slot.item_id = ids_(slot.tool.custom ? "ctc" : "fc");
  slot.announced = true;
  json item;
  if (slot.tool.custom) {
    item = {{"type", "custom_tool_call"}, {"id", slot.item_id}, {"call_id", slot.call_id},
            {"name", slot.tool.name}, {"input", ""}, {"status", "in_progress"}};
  } else {
    item = {{"type", "function_call"}, {"id", slot.item_id}, {"call_id", slot.call_id},
            {"name", slot.tool.name}, {"arguments", ""}, {"status", "in_progress"}};
  }
  // The namespace "functions" is left out, so such a tool goes back under its bare name.
  if (!slot.tool.ns.empty() && slot.tool.ns != "functions") item["namespace"] = slot.tool.ns;
  emit({{"type", "response.output_item.added"}, {"output_index", slot.index}, {"item", std::move(item)}}, out);
  // Freeform input is JSON-wrapped on the Chat side, so its raw text is only known at the end.
  if (slot.tool.custom) return;
  slot.frame = delta_frame("response.function_call_arguments.delta", slot.item_id, slot.index, false);
  if (!slot.arguments.empty()) emit_delta(slot.frame, slot.arguments, out);
}

void StreamTranslator::item_done(int64_t index, json item, std::string& out) {
  // The event takes a copy, so it has to come before the move into done_items_.
  emit({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}}, out);
  done_items_.emplace_back(index, std::move(item));
}

void StreamTranslator::close_reasoning(std::string& out) {
  if (!reasoning_) return;
  OpenText r = std::move(*reasoning_);
  // Cleared so that later reasoning opens a new item with its own id and index.
  reasoning_.reset();
  json content = json::array();
  // An item opened by details alone keeps an empty content array.
  if (!r.text.empty()) content.push_back({{"type", "reasoning_text"}, {"text", r.text}});
  json item = {{"type", "reasoning"}, {"id", r.id}, {"summary", json::array()}, {"content", std::move(content)}};
  // Codex sends encrypted_content back verbatim, which carries the details to the next request.
  if (!reasoning_details_.empty()) {
    item["encrypted_content"] = dump(reasoning_details_);
    // Emptied so that the next reasoning item does not carry the same details again.
    reasoning_details_ = json::array();
  }
  item_done(r.index, std::move(item), out);
}

void StreamTranslator::close_message(std::string& out) {
  if (!message_) return;
  OpenText m = std::move(*message_);
  message_.reset();
  json part = {{"type", "output_text"}, {"text", m.text}, {"annotations", json::array()}};
  // Text, part and item are closed in that order, the reverse of how they were opened, each
  // repeating the full text.
  emit({{"type", "response.output_text.done"}, {"item_id", m.id}, {"output_index", m.index}, {"content_index", 0}, {"text", m.text}},
       out);
  emit({{"type", "response.content_part.done"}, {"item_id", m.id}, {"output_index", m.index}, {"content_index", 0}, {"part", part}},
       out);
  item_done(m.index,
            {{"type", "message"}, {"id", m.id}, {"role", "assistant"}, {"status", "completed"}, {"content", json::array({part})}},
            out);
}

void StreamTranslator::close_tools(std::string& out) {
  // Moving leaves a vector in an unspecified state; the clear below makes slots_ empty for
  // certain.
  std::vector<ToolSlot> slots = std::move(slots_);
  slots_.clear();
  // Calls close in the upstream's numbering; those without an index come last, in order of
  // arrival.
  std::ranges::stable_sort(slots, {}, [](const ToolSlot& s) { return s.chat_index.value_or(INT64_MAX); });
  for (ToolSlot& slot : slots) {
    // A call whose name never came is announced here, so that its done event still follows an
    // added one.
    if (!slot.announced) announce(slot, out);
    json item;
    if (slot.tool.custom) {
      // Arguments `{"input":"p"}` give the input p. If they do not parse, or hold no string under
      // "input", the raw argument text is passed on instead.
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
  // Items do not finish in index order: with text, a call, then more text, message 2 closes before
  // call 1. Sorting a copy puts them back in order and lets this const method move the items out.
  std::vector<std::pair<int64_t, json>> items = done_items_;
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
  // This failure and the next return before anything is closed, so open items get no done event.
  if (reason == "content_filter") {
    fail("invalid_prompt", "upstream content filter stopped the response", out);
    return;
  }
  if (reason == "insufficient_system_resource") {
    fail("server_error", "upstream ran out of capacity (insufficient_system_resource)", out);
    return;
  }
  close_reasoning(out);
  close_message(out);
  // Details that came beside a message or a call have no item yet. They get one with empty content
  // here, ahead of response_body so that the final output includes it.
  if (!reasoning_details_.empty()) {
    open_reasoning(out);
    close_reasoning(out);
  }
  if (reason == "length") {
    // Calls cut off by the limit have partial arguments: they must not run.
    slots_.clear();
    // Calls already announced therefore get no done event and are absent from the output, which
    // lists closed items only.
    json response = response_body("incomplete");
    response["incomplete_details"] = {{"reason", "max_output_tokens"}};
    emit({{"type", "response.incomplete"}, {"response", std::move(response)}}, out);
    outcome_ = {"incomplete", "max_output_tokens", {}};
    return;
  }
  // Has to run before response_body, which reads the items it adds to done_items_.
  close_tools(out);
  emit({{"type", "response.completed"}, {"response", response_body("completed")}}, out);
  outcome_ = {"completed", {}, {}};
}

void StreamTranslator::on_end(std::string& out) {
  if (finished()) return;
  // A finish_reason is enough: a stream that breaks off after it but before [DONE] still ends
  // normally.
  if (!saw_done_ && !finish_reason_) {
    fail("server_error", "upstream stream ended before completion", out);
    return;
  }
  finish(out);
}

// Does nothing once the response has ended, so the first outcome stands. The failed response
// carries neither output nor usage.
void StreamTranslator::fail(std::string_view code, std::string_view message, std::string& out) {
  if (finished()) return;
  emit({{"type", "response.failed"},
        {"response", {{"id", response_id_}, {"status", "failed"}, {"error", {{"code", code}, {"message", message}}}}}},
       out);
  outcome_ = {"failed", std::string(code), std::string(message)};
}

// The total is copied as given, not summed from input and output.
json usage_json(const Usage& usage) {
  return {{"input_tokens", usage.input},
          {"input_tokens_details", {{"cached_tokens", usage.cached}}},
          {"output_tokens", usage.output},
          {"output_tokens_details", {{"reasoning_tokens", usage.reasoning}}},
          {"total_tokens", usage.total}};
}

}  // namespace brellix::oracle
