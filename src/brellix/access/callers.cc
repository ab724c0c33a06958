#include "callers.h"

#include <algorithm>
#include <cctype>

namespace brellix {

using varnel::fail_kind;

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

Gate CallerRules::gate() const {
  if (!keys_file.empty()) return Gate::Keys;
  if (!caller_token.empty()) return Gate::RelayToken;
  if (!api_key.empty()) return Gate::RelayKey;
  return Gate::Anyone;
}

Callers::Callers(CallerRules rules) : rules_(std::move(rules)), gate_(rules_.gate()) {}

Result<size_t> Callers::load_keys() {
  if (gate_ != Gate::Keys) return 0;
  auto table = KeysTable::load(rules_.keys_file);
  if (!table) return std::unexpected(table.error());
  size_t count = table->entries().size();
  if (count == 0 && !rules_.allow_empty_keys) {
    return fail_kind(varnel::ErrorKind::Empty,
                     "keys file {} names no callers; add one with brellix keys add, or start with --allow-empty-keys",
                     rules_.keys_file);
  }
  std::lock_guard lock(mutex_);
  keys_ = std::make_shared<const KeysTable>(std::move(*table));
  return count;
}

std::shared_ptr<const KeysTable> Callers::table() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

TokenLimits Callers::tokens_of(std::string_view name) const {
  if (auto keys = table()) {
    for (const KeyEntry& entry : keys->entries()) {
      if (entry.name == name) return entry.tokens;
    }
  }
  return {};
}

std::vector<std::string> Callers::names() const {
  std::vector<std::string> names;
  if (auto keys = table()) {
    for (const KeyEntry& entry : keys->entries()) names.push_back(entry.name);
  }
  return names;
}

Caller Callers::identify(std::string_view authorization) const {
  std::string token = bearer_token(authorization);
  Caller caller;
  caller.secrets = {rules_.api_key, rules_.caller_token};
  switch (gate_) {
    case Gate::Keys: {
      auto keys = table();
      const KeyEntry* entry = keys ? keys->find(token) : nullptr;
      if (entry == nullptr) return Caller{.user = "-", .secrets = std::move(caller.secrets)};
      caller = Caller{.admitted = true,
                      .user = entry->name,
                      .rpm = entry->rpm,
                      .streams = entry->streams != 0 ? entry->streams : rules_.streams_per_caller,
                      .tokens = entry->tokens,
                      .admin = entry->admin,
                      .secrets = std::move(caller.secrets)};
      caller.secrets.push_back(std::move(token));
      break;
    }
    case Gate::RelayToken: caller.admitted = constant_time_equal(token, rules_.caller_token); break;
    case Gate::RelayKey: caller.admitted = constant_time_equal(token, rules_.api_key); break;
    case Gate::Anyone:
      caller.admitted = true;
      caller.forwarded_key = token;
      caller.secrets.push_back(std::move(token));
      break;
  }
  return caller;
}

std::vector<std::string> Callers::secrets(std::string_view authorization) const {
  return identify(authorization).secrets;
}

std::string Callers::upstream_bearer(std::string_view authorization) const {
  return gate_ == Gate::Anyone ? bearer_token(authorization) : rules_.api_key;
}

}  // namespace brellix
