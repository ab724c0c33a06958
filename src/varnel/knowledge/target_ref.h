#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace varnel {

/// What `--fallback` and `--long-context` name: a saved profile or a built-in provider, and perhaps
/// the model to ask there in place of its own.
struct TargetRef {
  std::string name;
  std::optional<std::string> model;

  bool operator==(const TargetRef&) const = default;
};

/// Reads "NAME" or "NAME:MODEL". The first colon ends the name, so a model id may hold colons of its
/// own ("ollama:qwen3:8b").
Result<TargetRef> parse_target_ref(std::string_view text);

/// "NAME" or "NAME:MODEL", as typed.
std::string to_string(const TargetRef& ref);

}  // namespace varnel
