#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace varnel {

/// What `--fallback` and `--long-context` name: a saved profile or a built-in provider, and perhaps
/// the model to ask there in place of its own.
struct TargetSpec {
  std::string name;
  std::optional<std::string> model;

  bool operator==(const TargetSpec&) const = default;
};

/// Reads "NAME" or "NAME:MODEL". The first colon ends the name, so a model id may hold colons of its
/// own ("ollama:qwen3:8b").
Result<TargetSpec> parse_target_spec(std::string_view text);

/// "NAME" or "NAME:MODEL", as typed.
std::string to_string(const TargetSpec& spec);

}  // namespace varnel
