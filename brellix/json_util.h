#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brellix {

using json = nlohmann::json;

/// The member `key` of `value`, or nullptr when `value` is not an object or lacks it. Reading
/// through these helpers never throws, whatever shape a peer sends.
inline const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

/// The string member `key`, or an empty view when absent or not a string.
inline std::string_view string_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return {};
  return m->get_ref<const std::string&>();
}

/// The array member `key`, or nullptr.
inline const json* array_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

/// The object member `key`, or nullptr.
inline const json* object_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

/// Serialises without throwing on invalid UTF-8 (replaced), since upstream text is not trusted.
inline std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace brellix
