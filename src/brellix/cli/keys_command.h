#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "environment.h"
#include "error.h"

namespace brellix {

using varnel::Result;

/// `brellix keys add NAME --keys-file PATH [--admin] [--rpm N] [--streams N] [--tpm N] [--tokens-day N]
/// [--tokens-month N]` or `brellix keys hash`.
struct KeysCommand {
  enum class Kind { Add, Hash } kind = Kind::Hash;
  std::string name;
  std::string keys_file;
  bool admin = false;
  uint32_t rpm = 0;
  uint32_t streams = 0;
  uint64_t tpm = 0;
  uint64_t tokens_day = 0;
  uint64_t tokens_month = 0;
};

/// Parses the arguments after `keys`. A failure is a usage error (exit status 2).
Result<KeysCommand> parse_keys_command(std::span<const std::string_view> args, const EnvLookup& env);

/// Carries the command out and returns what goes to standard output: the new key, or the hash
/// field of the key read from `input`.
Result<std::string> run_keys_command(const KeysCommand& command, std::string_view input);

/// The lines of the help's usage that show `brellix keys`, one command each.
std::string keys_usage_lines();

}  // namespace brellix
