#include "callers.h"

#include <algorithm>
#include <cctype>

namespace brellix {

namespace {

// Equality that takes the same time wherever the first difference is, for the relay's own token.
bool constant_time_equal(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

std::string bearer_token(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() < scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  }
  header.remove_prefix(scheme.size());
  while (header.starts_with(' ')) header.remove_prefix(1);
  while (header.ends_with(' ')) header.remove_suffix(1);
  return std::string(header);
}

Callers::Callers(const RelaySettings& settings) : settings_(settings) {}

Result<size_t> Callers::load_keys() {
  if (settings_.keys_file.empty()) return 0;
  auto table = KeysTable::load(settings_.keys_file);
  if (!table) return std::unexpected(table.error());
  size_t count = table->entries().size();
  std::lock_guard lock(mutex_);
  keys_ = std::make_shared<const KeysTable>(std::move(*table));
  return count;
}

std::shared_ptr<const KeysTable> Callers::table() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

Callers::Caller Callers::identify(std::string_view authorization) const {
  std::string token = bearer_token(authorization);
  if (!settings_.keys_file.empty()) {
    auto keys = table();
    const KeyEntry* entry = keys ? keys->find(token) : nullptr;
    if (entry == nullptr) return Caller{.admitted = false, .user = "-"};
    return Caller{.admitted = true, .user = entry->name, .rpm = entry->rpm, .admin = entry->admin};
  }
  const std::string& required = settings_.caller_token.empty() ? settings_.api_key : settings_.caller_token;
  return Caller{.admitted = required.empty() || constant_time_equal(token, required)};
}

std::vector<std::string> Callers::secrets(std::string_view authorization) const {
  std::string token = bearer_token(authorization);
  bool secret = !settings_.keys_file.empty() ? identify(authorization).admitted : settings_.api_key.empty();
  return {settings_.api_key, settings_.caller_token, secret ? token : std::string()};
}

std::string Callers::upstream_bearer(std::string_view authorization) const {
  if (!settings_.api_key.empty() || !settings_.keys_file.empty() || !settings_.caller_token.empty()) {
    return settings_.api_key;
  }
  return bearer_token(authorization);
}

}  // namespace brellix
