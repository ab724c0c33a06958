#include "stream_translator.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "json_text.h"
#include "upstream_failure.h"

namespace brellix {

IdMaker random_ids() {
  // One engine per thread, seeded once: reading the system's entropy for every response cost more
  // than the rest of a short answer's translation.
  return [](std::string_view prefix) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return fmt::format("{}_{:016x}{:08x}", prefix, engine(), static_cast<uint32_t>(engine()));
  };
}

namespace {

// Call ids for upstreams that send none, in the strictest form seen (Mistral's nine alphanumerics).
std::string make_call_id() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
  std::string id;
  for (int i = 0; i < 9; ++i) id += alphabet[pick(engine)];
  return id;
}

}  // namespace

namespace {

// JSON text appended piece by piece: punctuation and keys as written, strings escaped, numbers in
// decimal. The translator's events are fixed shapes around a few strings, so writing them costs a
// pass over those strings and no tree.
struct JsonOut {
  std::string& out;
  JsonOut& raw(std::string_view text) {
    out += text;
    return *this;
  }
  JsonOut& str(std::string_view text) {
    varnel::append_json_string(out, text);
    return *this;
  }
  JsonOut& num(int64_t number) {
    fmt::format_to(std::back_inserter(out), "{}", number);
    return *this;
  }
};

}  // namespace

StreamTranslator::StreamTranslator(const ToolNames& tools, IdMaker ids)
    : tools_(tools), ids_(std::move(ids)), response_id_(ids_("resp")) {}

template <class Members>
void StreamTranslator::emit(std::string_view type, std::string& out, Members write) {
  JsonOut(out).raw("event: ").raw(type).raw("\ndata: {");
  write(JsonOut{out});
  JsonOut(out).raw("\"sequence_number\":").num(sequence_++).raw(",\"type\":\"").raw(type).raw("\"}\n\n");
}

// Members in the order `dump` writes them (sorted), so that the rendered bytes are the serialised
// event's.
StreamTranslator::DeltaFrame StreamTranslator::delta_frame(std::string_view type, const std::string& item_id, int64_t index,
                                                           bool content_index) {
  DeltaFrame frame;
  frame.head = fmt::format("event: {}\ndata: {{{}\"delta\":", type, content_index ? "\"content_index\":0," : "");
  frame.middle = fmt::format(",\"item_id\":{},\"output_index\":{},\"sequence_number\":", varnel::json_string(item_id), index);
  frame.tail = fmt::format(",\"type\":\"{}\"}}\n\n", type);
  return frame;
}

void StreamTranslator::emit_delta(const DeltaFrame& frame, std::string_view text, std::string& out) {
  out += frame.head;
  varnel::append_json_string(out, text);
  out += frame.middle;
  fmt::format_to(std::back_inserter(out), "{}", sequence_++);
  out += frame.tail;
}

void StreamTranslator::start(std::string& out) {
  emit("response.created", out, [&](JsonOut j) {
    j.raw("\"response\":{\"id\":").str(response_id_).raw(",\"output\":[],\"status\":\"in_progress\"},");
  });
}

void StreamTranslator::begin_again() {
  next_index_ = 0;
  reasoning_.reset();
  message_.reset();
  slots_.clear();
  reasoning_details_ = json::array();
  done_items_.clear();
  finish_reason_.reset();
  usage_.reset();
  saw_done_ = false;
  outcome_ = Outcome{};
}

void StreamTranslator::keepalive(std::string& out) {
  if (finished()) return;
  emit("response.in_progress", out, [&](JsonOut j) {
    j.raw("\"response\":{\"id\":").str(response_id_).raw(",\"status\":\"in_progress\"},");
  });
}

void StreamTranslator::on_data(std::string_view payload, std::string& out) {
  if (finished() || saw_done_) return;
  if (payload == "[DONE]") {
    saw_done_ = true;
    finish(out);
    return;
  }
  // A stray non-JSON line carries nothing to translate.
  if (!read_chunk(payload, chunk_)) return;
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
    json& choice = choices->front();
    if (auto message = choice.find("message"); message != choice.end() && message->is_object()) {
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
  std::string chunk_text = dump(answer);
  if (read_chunk(chunk_text, chunk_)) on_chunk(chunk_, chunk_text, out);
  if (!finished()) {
    saw_done_ = true;
    finish(out);
  }
}

void StreamTranslator::on_chunk(const ChatChunk& chunk, std::string_view payload, std::string& out) {
  if (chunk.error) {
    fail("server_error", fmt::format("upstream error: {}", upstream_error_message(payload)), out);
    return;
  }
  // Moonshot reports streaming usage inside the choice. A usage object without counts (some hosts
  // send one on every chunk) does not undo counts already seen.
  std::optional<Usage> usage;
  if (chunk.choice_usage) usage = parse_usage(*chunk.choice_usage);
  if (!usage && chunk.usage) usage = parse_usage(*chunk.usage);
  if (usage) usage_ = usage;
  std::string_view reasoning = chunk.reasoning_content;
  if (reasoning.empty()) reasoning = chunk.reasoning;
  if (!reasoning.empty()) on_reasoning(reasoning, out);
  if (!chunk.reasoning_details.empty()) on_reasoning_details(chunk.reasoning_details, out);
  if (!chunk.content.empty()) on_content(chunk.content, out);
  for (const ToolCallFragment& call : chunk.tool_calls) on_tool_call(call, out);
  if (!chunk.finish_reason.empty()) finish_reason_ = chunk.finish_reason;
}

void StreamTranslator::open_reasoning(std::string& out) {
  if (reasoning_) return;
  reasoning_ = OpenText{ids_("rs"), next_index_++, {}, {}};
  reasoning_->frame = delta_frame("response.reasoning_text.delta", reasoning_->id, reasoning_->index, true);
  emit("response.output_item.added", out, [&](JsonOut j) {
    j.raw("\"item\":{\"content\":[],\"id\":").str(reasoning_->id).raw(",\"summary\":[],\"type\":\"reasoning\"},");
    j.raw("\"output_index\":").num(reasoning_->index).raw(",");
  });
}

void StreamTranslator::on_reasoning(std::string_view text, std::string& out) {
  close_message(out);
  open_reasoning(out);
  reasoning_->text.append(text);
  emit_delta(reasoning_->frame, text, out);
}

namespace {

// Streamed reasoning details are fragments: entries with the same index and type are one block
// whose texts continue each other, while other members (signature, id, format) come once.
void merge_detail(json& details, const json& fragment) {
  if (!fragment.is_object()) return;
  std::optional<int64_t> index = integer_member(fragment, "index");
  if (index) {
    for (json& entry : details) {
      if (integer_member(entry, "index") != index || string_or_empty(entry, "type") != string_or_empty(fragment, "type")) continue;
      for (const auto& [key, value] : fragment.items()) {
        auto it = entry.find(key);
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
  for (const json& fragment : details) merge_detail(reasoning_details_, fragment);
  // Details that come alone open their reasoning item; beside text or calls they wait for the end.
  if (!message_ && slots_.empty()) open_reasoning(out);
}

void StreamTranslator::on_content(std::string_view text, std::string& out) {
  close_reasoning(out);
  if (!message_) {
    message_ = OpenText{ids_("msg"), next_index_++, {}, {}};
    message_->frame = delta_frame("response.output_text.delta", message_->id, message_->index, true);
    emit("response.output_item.added", out, [&](JsonOut j) {
      j.raw("\"item\":{\"content\":[],\"id\":").str(message_->id);
      j.raw(",\"role\":\"assistant\",\"status\":\"in_progress\",\"type\":\"message\"},");
      j.raw("\"output_index\":").num(message_->index).raw(",");
    });
    emit("response.content_part.added", out, [&](JsonOut j) {
      j.raw("\"content_index\":0,\"item_id\":").str(message_->id).raw(",\"output_index\":").num(message_->index);
      j.raw(",\"part\":{\"annotations\":[],\"text\":\"\",\"type\":\"output_text\"},");
    });
  }
  message_->text.append(text);
  emit_delta(message_->frame, text, out);
}

void StreamTranslator::on_tool_call(const ToolCallFragment& call, std::string& out) {
  close_reasoning(out);
  close_message(out);
  ToolSlot* slot = nullptr;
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
    ToolSlot fresh;
    fresh.chat_index = call.index;
    fresh.chat_id = call.id;
    fresh.call_id = call.id.empty() ? make_call_id() : call.id;
    fresh.index = next_index_++;
    slots_.push_back(std::move(fresh));
    slot = &slots_.back();
  } else if (!slot->announced && slot->chat_id.empty() && !call.id.empty()) {
    slot->chat_id = call.id;
    slot->call_id = call.id;
  }
  if (slot->name.empty()) slot->name = call.name;
  slot->arguments.append(call.arguments);
  if (!slot->announced) {
    if (!slot->name.empty()) announce(*slot, out);
  } else if (!call.arguments.empty() && !slot->tool.custom) {
    emit_delta(slot->frame, call.arguments, out);
  }
}

void StreamTranslator::announce(ToolSlot& slot, std::string& out) {
  if (auto it = tools_.find(slot.name); it != tools_.end()) {
    slot.tool = it->second;
  } else {
    // An unknown name goes back as is: Codex tells the model the call is unsupported.
    slot.tool = ToolRef{"", slot.name, false};
  }
  slot.item_id = ids_(slot.tool.custom ? "ctc" : "fc");
  slot.announced = true;
  emit("response.output_item.added", out, [&](JsonOut j) {
    j.raw("\"item\":");
    tool_item(slot, "", "in_progress", j.out);
    j.raw(",\"output_index\":").num(slot.index).raw(",");
  });
  // Freeform input is JSON-wrapped on the Chat side, so its raw text is only known at the end.
  if (slot.tool.custom) return;
  slot.frame = delta_frame("response.function_call_arguments.delta", slot.item_id, slot.index, false);
  if (!slot.arguments.empty()) emit_delta(slot.frame, slot.arguments, out);
}

// A call's item, in the shape of its kind: `value` is the arguments of a function call, the input
// of a custom tool call.
void StreamTranslator::tool_item(const ToolSlot& slot, std::string_view value, std::string_view status,
                                 std::string& out) const {
  JsonOut j{out};
  if (slot.tool.custom) {
    j.raw("{\"call_id\":").str(slot.call_id).raw(",\"id\":").str(slot.item_id).raw(",\"input\":").str(value);
  } else {
    j.raw("{\"arguments\":").str(value).raw(",\"call_id\":").str(slot.call_id).raw(",\"id\":").str(slot.item_id);
  }
  j.raw(",\"name\":").str(slot.tool.name);
  if (!slot.tool.ns.empty() && slot.tool.ns != "functions") j.raw(",\"namespace\":").str(slot.tool.ns);
  j.raw(",\"status\":\"").raw(status).raw("\",\"type\":\"").raw(slot.tool.custom ? "custom_tool_call" : "function_call");
  j.raw("\"}");
}

void StreamTranslator::item_done(int64_t index, std::string item, std::string& out) {
  emit("response.output_item.done", out,
       [&](JsonOut j) { j.raw("\"item\":").raw(item).raw(",\"output_index\":").num(index).raw(","); });
  done_items_.emplace_back(index, std::move(item));
}

void StreamTranslator::close_reasoning(std::string& out) {
  if (!reasoning_) return;
  OpenText r = std::move(*reasoning_);
  reasoning_.reset();
  std::string item;
  JsonOut j{item};
  j.raw("{\"content\":[");
  if (!r.text.empty()) j.raw("{\"text\":").str(r.text).raw(",\"type\":\"reasoning_text\"}");
  j.raw("],");
  // Codex sends encrypted_content back verbatim, which carries the details to the next request.
  if (!reasoning_details_.empty()) {
    j.raw("\"encrypted_content\":").str(dump(reasoning_details_)).raw(",");
    reasoning_details_ = json::array();
  }
  j.raw("\"id\":").str(r.id).raw(",\"summary\":[],\"type\":\"reasoning\"}");
  item_done(r.index, std::move(item), out);
}

void StreamTranslator::close_message(std::string& out) {
  if (!message_) return;
  OpenText m = std::move(*message_);
  message_.reset();
  // The whole text goes out three times; it is escaped once.
  std::string text;
  varnel::append_json_string(text, m.text);
  std::string part;
  JsonOut(part).raw("{\"annotations\":[],\"text\":").raw(text).raw(",\"type\":\"output_text\"}");
  // The one event whose members sort past "sequence_number" ("text"), so written whole here.
  JsonOut(out)
      .raw("event: response.output_text.done\ndata: {\"content_index\":0,\"item_id\":")
      .str(m.id)
      .raw(",\"output_index\":")
      .num(m.index)
      .raw(",\"sequence_number\":")
      .num(sequence_++)
      .raw(",\"text\":")
      .raw(text)
      .raw(",\"type\":\"response.output_text.done\"}\n\n");
  emit("response.content_part.done", out, [&](JsonOut j) {
    j.raw("\"content_index\":0,\"item_id\":").str(m.id).raw(",\"output_index\":").num(m.index);
    j.raw(",\"part\":").raw(part).raw(",");
  });
  std::string item;
  JsonOut(item).raw("{\"content\":[").raw(part).raw("],\"id\":").str(m.id);
  JsonOut(item).raw(",\"role\":\"assistant\",\"status\":\"completed\",\"type\":\"message\"}");
  item_done(m.index, std::move(item), out);
}

void StreamTranslator::close_tools(std::string& out) {
  std::vector<ToolSlot> slots = std::move(slots_);
  slots_.clear();
  std::ranges::stable_sort(slots, {}, [](const ToolSlot& s) { return s.chat_index.value_or(INT64_MAX); });
  for (ToolSlot& slot : slots) {
    if (!slot.announced) announce(slot, out);
    std::string item;
    if (slot.tool.custom) {
      json parsed = parse_json(slot.arguments);
      const json* input = member(parsed, "input");
      std::string text = input != nullptr && input->is_string() ? input->get<std::string>() : slot.arguments;
      tool_item(slot, text, "completed", item);
    } else {
      // Codex cannot parse an empty argument string, while "{}" is a valid call without arguments.
      std::string_view arguments = slot.arguments.empty() ? std::string_view("{}") : std::string_view(slot.arguments);
      emit("response.function_call_arguments.done", out, [&](JsonOut j) {
        j.raw("\"arguments\":").str(arguments).raw(",\"item_id\":").str(slot.item_id);
        j.raw(",\"output_index\":").num(slot.index).raw(",");
      });
      tool_item(slot, arguments, "completed", item);
    }
    item_done(slot.index, std::move(item), out);
  }
}

// The final response: its items in output order, whatever order they closed in.
void StreamTranslator::response_body(std::string_view status, std::string_view incomplete_reason, std::string& out) const {
  std::vector<const std::pair<int64_t, std::string>*> items;
  items.reserve(done_items_.size());
  for (const auto& item : done_items_) items.push_back(&item);
  std::ranges::stable_sort(items, {}, [](const auto* item) { return item->first; });
  JsonOut j{out};
  j.raw("{\"id\":").str(response_id_);
  if (!incomplete_reason.empty()) j.raw(",\"incomplete_details\":{\"reason\":").str(incomplete_reason).raw("}");
  if (!served_model_.empty()) j.raw(",\"model\":").str(served_model_);
  j.raw(",\"output\":[");
  for (size_t i = 0; i < items.size(); ++i) j.raw(i == 0 ? "" : ",").raw(items[i]->second);
  j.raw("],\"status\":").str(status);
  if (usage_) {
    j.raw(",\"usage\":");
    append_usage_json(out, *usage_);
  }
  j.raw("}");
}

void StreamTranslator::finish(std::string& out) {
  if (finished()) return;
  std::string reason = finish_reason_.value_or("");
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
  if (!reasoning_details_.empty()) {
    open_reasoning(out);
    close_reasoning(out);
  }
  if (reason == "length") {
    // Calls cut off by the limit have partial arguments: they must not run.
    slots_.clear();
    emit("response.incomplete", out, [&](JsonOut j) {
      j.raw("\"response\":");
      response_body("incomplete", "max_output_tokens", j.out);
      j.raw(",");
    });
    outcome_ = {"incomplete", "max_output_tokens", {}};
    return;
  }
  close_tools(out);
  emit("response.completed", out, [&](JsonOut j) {
    j.raw("\"response\":");
    response_body("completed", "", j.out);
    j.raw(",");
  });
  outcome_ = {"completed", {}, {}};
}

void StreamTranslator::on_end(std::string& out) {
  if (finished()) return;
  if (!saw_done_ && !finish_reason_) {
    fail("server_error", "upstream stream ended before completion", out);
    return;
  }
  finish(out);
}

void StreamTranslator::fail(std::string_view code, std::string_view message, std::string& out) {
  if (finished()) return;
  emit("response.failed", out, [&](JsonOut j) {
    j.raw("\"response\":{\"error\":{\"code\":").str(code).raw(",\"message\":").str(message);
    j.raw("},\"id\":").str(response_id_).raw(",\"status\":\"failed\"},");
  });
  outcome_ = {"failed", std::string(code), std::string(message)};
}

}  // namespace brellix
