#include "chat_chunk_reader.h"

#include <simdjson.h>

#include "dom_node.h"

namespace brellix {

void ChatChunk::clear() {
  error = false;
  usage.reset();
  choice_usage.reset();
  finish_reason.clear();
  content.clear();
  reasoning_content.clear();
  reasoning.clear();
  tool_calls.clear();
  reasoning_details.clear();
}

namespace {

// Building each chunk as a tree and then looking up five members cost most of the relay's time:
// this handler of the library's SAX interface keeps the lexer (escapes, surrogates, numbers and
// UTF-8 checks stay the library's) and picks the few members the translator reads by their path,
// building a tree only for the rare subtrees that are passed on whole (usage, reasoning details).
class ChunkHandler {
 public:
  explicit ChunkHandler(ChatChunk& chunk) : chunk_(chunk) {}

  bool null() {
    if (capturing()) return capture_->null();
    slot();
    return true;
  }
  bool boolean(bool value) {
    if (capturing()) return capture_->boolean(value);
    if (slot() == Slot::Error) chunk_.error = true;
    return true;
  }
  bool number_integer(json::number_integer_t value) {
    if (capturing()) return capture_->number_integer(value);
    take_number(slot(), value);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (capturing()) return capture_->number_unsigned(value);
    Slot s = slot();
    if (value <= uint64_t{INT64_MAX}) {
      take_number(s, static_cast<int64_t>(value));
    } else {
      take_number(s, std::nullopt);
    }
    return true;
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    if (capturing()) return capture_->number_float(value, text);
    Slot s = slot();
    if (value > -0x1p63 && value < 0x1p63) {
      take_number(s, static_cast<int64_t>(value));
    } else {
      take_number(s, std::nullopt);
    }
    return true;
  }
  bool binary(json::binary_t&) { return false; }

  bool string(json::string_t& value) {
    if (capturing()) return capture_->string(value);
    switch (slot()) {
      case Slot::Error: chunk_.error = true; break;
      case Slot::FinishReason: chunk_.finish_reason = value; break;
      case Slot::Content: chunk_.content = value; break;
      case Slot::ReasoningContent: chunk_.reasoning_content = value; break;
      case Slot::Reasoning: chunk_.reasoning = value; break;
      case Slot::CallId: call().id = value; break;
      case Slot::Name: call().name = value; break;
      case Slot::Arguments: call().arguments = value; break;
      default: break;
    }
    return true;
  }

  bool start_object(size_t size) {
    if (++depth_ > max_json_depth) return false;
    if (capturing()) return ++capture_depth_, capture_->start_object(size);
    Slot s = frames_.empty() ? Slot::Root : slot();
    Node node = Node::Other;
    switch (s) {
      case Slot::Root: node = Node::Root; break;
      case Slot::Choice: node = Node::Choice; break;
      case Slot::Delta: node = Node::Delta; break;
      case Slot::ToolCall:
        node = Node::ToolCall;
        chunk_.tool_calls.emplace_back();
        break;
      case Slot::Function: node = Node::Function; break;
      case Slot::Error: chunk_.error = true; break;
      case Slot::Usage:
        start_capture(chunk_.usage.emplace());
        return capture_->start_object(size);
      case Slot::ChoiceUsage:
        start_capture(chunk_.choice_usage.emplace());
        return capture_->start_object(size);
      default: break;
    }
    frames_.push_back({node, true});
    return true;
  }
  bool start_array(size_t size) {
    if (++depth_ > max_json_depth) return false;
    if (capturing()) return ++capture_depth_, capture_->start_array(size);
    Slot s = frames_.empty() ? Slot::Root : slot();
    Node node = Node::Other;
    switch (s) {
      case Slot::Choices: node = Node::Choices; break;
      case Slot::ToolCalls:
        node = Node::ToolCalls;
        chunk_.tool_calls.clear();
        break;
      case Slot::Error: chunk_.error = true; break;
      case Slot::ReasoningDetails: {
        chunk_.reasoning_details.clear();
        start_capture(details_);
        return capture_->start_array(size);
      }
      default: break;
    }
    frames_.push_back({node, false});
    return true;
  }
  bool end_object() {
    --depth_;
    if (capturing()) return end_capture([&] { return capture_->end_object(); });
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    --depth_;
    if (capturing()) return end_capture([&] { return capture_->end_array(); });
    frames_.pop_back();
    return true;
  }
  bool key(json::string_t& name) {
    if (capturing()) return capture_->key(name);
    Frame& frame = frames_.back();
    frame.field = field_of(frame.node, name);
    // The last of repeated members counts, as in a tree.
    switch (frame.field) {
      case Slot::FinishReason: chunk_.finish_reason.clear(); break;
      case Slot::Content: chunk_.content.clear(); break;
      case Slot::ReasoningContent: chunk_.reasoning_content.clear(); break;
      case Slot::Reasoning: chunk_.reasoning.clear(); break;
      case Slot::Usage: chunk_.usage.reset(); break;
      case Slot::ChoiceUsage: chunk_.choice_usage.reset(); break;
      case Slot::ReasoningDetails: chunk_.reasoning_details.clear(); break;
      case Slot::CallId: call().id.clear(); break;
      case Slot::Name: call().name.clear(); break;
      case Slot::Arguments: call().arguments.clear(); break;
      case Slot::Index: call().index.reset(); break;
      default: break;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Node : uint8_t { Other, Root, Choices, Choice, Delta, ToolCalls, ToolCall, Function };
  // Where a value sits, by the container and member it belongs to.
  enum class Slot : uint8_t {
    None, Root, Error, Usage, ChoiceUsage, Choices, Choice, Delta, FinishReason, Content, ReasoningContent, Reasoning,
    ReasoningDetails, ToolCalls, ToolCall, Index, CallId, Function, Name, Arguments
  };
  struct Frame {
    Node node;
    bool object;
    Slot field = Slot::None;
    size_t elements = 0;
  };

  static Slot field_of(Node node, std::string_view name) {
    switch (node) {
      case Node::Root:
        if (name == "choices") return Slot::Choices;
        if (name == "usage") return Slot::Usage;
        if (name == "error") return Slot::Error;
        break;
      case Node::Choice:
        if (name == "delta") return Slot::Delta;
        if (name == "finish_reason") return Slot::FinishReason;
        if (name == "usage") return Slot::ChoiceUsage;
        break;
      case Node::Delta:
        if (name == "content") return Slot::Content;
        if (name == "reasoning_content") return Slot::ReasoningContent;
        if (name == "reasoning") return Slot::Reasoning;
        if (name == "tool_calls") return Slot::ToolCalls;
        if (name == "reasoning_details") return Slot::ReasoningDetails;
        break;
      case Node::ToolCall:
        if (name == "index") return Slot::Index;
        if (name == "id") return Slot::CallId;
        if (name == "function") return Slot::Function;
        break;
      case Node::Function:
        if (name == "name") return Slot::Name;
        if (name == "arguments") return Slot::Arguments;
        break;
      default: break;
    }
    return Slot::None;
  }

  // The slot of the value that starts now; counts it as an element of an enclosing array.
  Slot slot() {
    if (frames_.empty()) return Slot::Root;
    Frame& frame = frames_.back();
    if (frame.object) return frame.field;
    size_t element = frame.elements++;
    if (frame.node == Node::Choices) return element == 0 ? Slot::Choice : Slot::None;
    if (frame.node == Node::ToolCalls) return Slot::ToolCall;
    return Slot::None;
  }

  void take_number(Slot slot, std::optional<int64_t> value) {
    if (slot == Slot::Error) chunk_.error = true;
    if (slot == Slot::Index) call().index = value;
  }

  // The tool call being read; the slots that use it occur only inside one.
  ToolCallFragment& call() {
    if (chunk_.tool_calls.empty()) chunk_.tool_calls.emplace_back();
    return chunk_.tool_calls.back();
  }

  bool capturing() const { return capture_depth_ > 0; }
  void start_capture(json& target) {
    target = json();
    capture_.emplace(target, false);
    capture_depth_ = 1;
  }
  template <typename End>
  bool end_capture(End end) {
    bool ok = end();
    if (--capture_depth_ == 0) {
      capture_.reset();
      if (details_.is_array()) {
        for (json& entry : details_) chunk_.reasoning_details.push_back(std::move(entry));
      }
      details_ = json();
    }
    return ok;
  }

  ChatChunk& chunk_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  json details_;
  std::optional<nlohmann::detail::json_sax_dom_parser<json>> capture_;
  size_t capture_depth_ = 0;
};

}  // namespace

namespace {

constexpr size_t kept_chunk_parser_limit = size_t{1} << 20;

// The few members the translator reads, picked from a parsed chunk as from a tree; only usage and
// reasoning details, which are passed on whole, become trees.
void take_members(dom::Node root, ChatChunk& chunk) {
  dom::Node error = root.member("error");
  chunk.error = error.present() && !error.is_null();
  if (dom::Node usage = root.object_member("usage"); usage.present()) chunk.usage = dom::to_tree(usage.get());
  dom::Node choices = root.array_member("choices");
  dom::Node choice;
  choices.each([&](dom::Node each) {
    if (!choice.present()) choice = each;
  });
  if (!choice.present()) return;
  if (dom::Node usage = choice.object_member("usage"); usage.present()) chunk.choice_usage = dom::to_tree(usage.get());
  chunk.finish_reason = choice.string_or_empty("finish_reason");
  dom::Node delta = choice.object_member("delta");
  if (!delta.present()) return;
  chunk.content = delta.string_or_empty("content");
  chunk.reasoning_content = delta.string_or_empty("reasoning_content");
  chunk.reasoning = delta.string_or_empty("reasoning");
  delta.array_member("reasoning_details").each([&](dom::Node d) { chunk.reasoning_details.push_back(dom::to_tree(d.get())); });
  delta.array_member("tool_calls").each([&](dom::Node call) {
    if (!call.is_object()) return;
    ToolCallFragment& fragment = chunk.tool_calls.emplace_back();
    if (dom::Node index = call.member("index"); index.is_number()) {
      simdjson::dom::element e = index.get();
      if (e.type() == dom::element_type::INT64) {
        fragment.index = e.get_int64().value_unsafe();
      } else if (e.type() == dom::element_type::DOUBLE) {
        double number = e.get_double().value_unsafe();
        if (number > -0x1p63 && number < 0x1p63) fragment.index = static_cast<int64_t>(number);
      }
    }
    fragment.id = call.string_or_empty("id");
    dom::Node function = call.object_member("function");
    fragment.name = function.string_or_empty("name");
    fragment.arguments = function.string_or_empty("arguments");
  });
}

}  // namespace

bool read_chunk(std::string_view text, ChatChunk& chunk) {
  chunk.clear();
  // Each streaming thread keeps a parser, and with it buffers the size of the largest chunk seen;
  // a rare large chunk gets a parser of its own, so that the thread does not keep buffers its size.
  // A parser that cannot allocate refuses every chunk, which then goes the library's way.
  auto made = [] {
    simdjson::dom::parser p;
    [[maybe_unused]] auto error = p.allocate(4096, max_json_depth);
    return p;
  };
  thread_local simdjson::dom::parser kept = made();
  std::optional<simdjson::dom::parser> own;
  simdjson::dom::parser& parser = text.size() > kept_chunk_parser_limit ? own.emplace(made()) : kept;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
    take_members(dom::Node(root), chunk);
    return true;
  }
  // What simdjson refuses but a JSON library reads (a byte-order mark, numbers past a double's
  // range), and what neither reads, goes through the library's own reader as before.
  chunk.clear();
  ChunkHandler handler(chunk);
  return json::sax_parse(text, &handler, nlohmann::detail::input_format_t::json, true, false);
}

}  // namespace brellix
