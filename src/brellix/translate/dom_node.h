#pragma once

// Reading a document parsed by simdjson's DOM parser as the relay reads JSON from outside: members
// looked up by name with the last of repeated ones counting, as a JSON library's tree keeps them.
#include <string_view>

#include <simdjson.h>

#include "json_util.h"

namespace brellix::dom {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Callers check the type first; these only spare the result wrappers.
inline simdjson::dom::object object_of(element e) {
  simdjson::dom::object object;
  [[maybe_unused]] auto error = e.get(object);
  return object;
}
inline simdjson::dom::array array_of(element e) {
  simdjson::dom::array array;
  [[maybe_unused]] auto error = e.get(array);
  return array;
}

/// A member or element of a parsed document, or nothing (an absent member).
class Node {
 public:
  Node() = default;
  explicit Node(element e) : e_(e), present_(true) {}

  bool present() const { return present_; }
  element_type type() const { return e_.type(); }
  bool is(element_type t) const { return present_ && e_.type() == t; }
  bool is_object() const { return is(element_type::OBJECT); }
  bool is_array() const { return is(element_type::ARRAY); }
  bool is_string() const { return is(element_type::STRING); }
  bool is_null() const { return is(element_type::NULL_VALUE); }
  bool is_bool() const { return is(element_type::BOOL); }
  bool is_integer() const { return is(element_type::INT64) || is(element_type::UINT64); }
  bool is_number() const { return is_integer() || is(element_type::DOUBLE); }
  element get() const { return e_; }

  std::string_view str() const { return is_string() ? e_.get_string().value_unsafe() : std::string_view(); }

  Node member(std::string_view key) const {
    Node found;
    if (!is_object()) return found;
    for (auto field : object_of(e_)) {
      if (field.key == key) found = Node(field.value);
    }
    return found;
  }
  std::string_view string_or_empty(std::string_view key) const { return member(key).str(); }
  Node array_member(std::string_view key) const {
    Node m = member(key);
    return m.is_array() ? m : Node();
  }
  Node object_member(std::string_view key) const {
    Node m = member(key);
    return m.is_object() ? m : Node();
  }

  template <typename Each>
  void each(Each each_element) const {
    if (!is_array()) return;
    for (element child : array_of(e_)) each_element(Node(child));
  }

 private:
  element e_;
  bool present_ = false;
};

// The same value as a JSON library tree, for the rare rewrites that are simplest on one.
inline json to_tree(element e) {
  switch (e.type()) {
    case element_type::OBJECT: {
      json object = json::object();
      for (auto field : object_of(e)) object[std::string(field.key)] = to_tree(field.value);
      return object;
    }
    case element_type::ARRAY: {
      json array = json::array();
      for (element child : array_of(e)) array.push_back(to_tree(child));
      return array;
    }
    case element_type::STRING: return std::string(e.get_string().value_unsafe());
    case element_type::BOOL: return e.get_bool().value_unsafe();
    case element_type::NULL_VALUE: return nullptr;
    case element_type::INT64: return e.get_int64().value_unsafe();
    case element_type::UINT64: return e.get_uint64().value_unsafe();
    default: return e.get_double().value_unsafe();
  }
}

}  // namespace brellix::dom
