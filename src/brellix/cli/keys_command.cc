#include "keys_command.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "keys_table.h"
#include "text.h"

namespace brellix {

using varnel::debug_quote;
using varnel::fail;

namespace {

// One command of `brellix keys`: its name, how many NAMEs it takes, its arguments and what it does
// as the help shows them. The parser and the help read this table alone.
struct KeysCommandRow {
  std::string_view name;
  KeysCommand::Kind kind;
  size_t names;
  std::string_view synopsis;
  std::string_view help;
};

const KeysCommandRow keys_commands[] = {
    {"add", KeysCommand::Kind::Add, 1, "NAME --keys-file PATH [--admin] [--rpm N] [--streams N]\n[--tpm N] [--tokens-day N] [--tokens-month N]",
     "make a key for NAME, print it once, add its line"},
    {"hash", KeysCommand::Kind::Hash, 0, "", "read a key on standard input, print its sha256: line field"},
};

// One option of those commands: its name, the placeholder of its value (empty for a flag), its
// environment variable, and what it sets.
struct KeysOptionRow {
  std::string_view name;
  std::string_view value;
  std::string_view env;
  Result<> (*set)(KeysCommand& command, std::string_view text);
};

// A name as a template argument, for the message of the option it belongs to.
template <size_t N>
struct OptionName {
  constexpr OptionName(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

// A positive count, as --rpm, --streams and the token limits take.
template <auto member, OptionName name>
Result<> set_count(KeysCommand& command, std::string_view text) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), command.*member);
  if (ec != std::errc() || end != text.data() + text.size() || command.*member == 0) {
    return fail("invalid {} {}: expected a positive number", name.chars, debug_quote(text));
  }
  return {};
}

const KeysOptionRow keys_options[] = {
    {"--keys-file", "PATH", "BRELLIX_KEYS_FILE",
     [](KeysCommand& command, std::string_view text) -> Result<> {
       command.keys_file = std::string(text);
       return {};
     }},
    {"--admin", "", "",
     [](KeysCommand& command, std::string_view) -> Result<> {
       command.admin = true;
       return {};
     }},
    {"--rpm", "N", "", set_count<&KeysCommand::rpm, "--rpm">},
    {"--streams", "N", "", set_count<&KeysCommand::streams, "--streams">},
    {"--tpm", "N", "", set_count<&KeysCommand::tpm, "--tpm">},
    {"--tokens-day", "N", "", set_count<&KeysCommand::tokens_day, "--tokens-day">},
    {"--tokens-month", "N", "", set_count<&KeysCommand::tokens_month, "--tokens-month">},
};

const KeysOptionRow* find_keys_option(std::string_view name) {
  for (const KeysOptionRow& row : keys_options) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

Result<KeysCommand> parse_keys_command(std::span<const std::string_view> args, const EnvLookup& env) {
  if (args.empty()) return fail("keys needs a command: add NAME --keys-file PATH, or hash");
  KeysCommand command;
  std::vector<std::string_view> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const KeysOptionRow* row = find_keys_option(name);
    if (row == nullptr) {
      if (arg.starts_with('-')) return fail("unknown option {}", debug_quote(arg));
      positional.push_back(arg);
      continue;
    }
    if (!row->value.empty() && !value) {
      if (i + 1 >= args.size()) return fail("option {} needs a value", name);
      value = args[++i];
    }
    if (auto set = row->set(command, value.value_or("")); !set) return std::unexpected(set.error());
  }
  const KeysCommandRow* found = nullptr;
  for (const KeysCommandRow& row : keys_commands) {
    if (row.name == args[0]) found = &row;
  }
  if (found == nullptr) {
    std::string names;
    for (const KeysCommandRow& row : keys_commands) {
      names += names.empty() ? "" : " or ";
      names += row.name;
    }
    return fail("unknown keys command {}; expected {}", debug_quote(args[0]), names);
  }
  command.kind = found->kind;
  if (found->names == 0) {
    if (!positional.empty()) return fail("unexpected argument {}", debug_quote(positional[0]));
    return command;
  }
  if (positional.size() != found->names) return fail("keys {} takes one NAME", found->name);
  command.name = std::string(positional[0]);
  if (command.kind == KeysCommand::Kind::Add) {
    const KeysOptionRow& keys_file = *find_keys_option("--keys-file");
    if (command.keys_file.empty()) command.keys_file = env(keys_file.env).value_or("");
    if (command.keys_file.empty()) return fail("keys add needs --keys-file PATH (or {})", keys_file.env);
  }
  return command;
}

Result<std::string> run_keys_command(const KeysCommand& command, std::string_view input) {
  if (command.kind == KeysCommand::Kind::Hash) {
    // One key on the first line; the newline a shell's echo or a here-string adds is not part of it.
    std::string_view key = input.substr(0, input.find('\n'));
    if (key.ends_with('\r')) key.remove_suffix(1);
    if (key.empty()) return fail("no key on standard input");
    return key_hash_field(key) + "\n";
  }
  auto key = add_key(command.keys_file, command.name, command.admin, command.rpm, command.streams,
                     TokenLimits{.tpm = command.tpm, .day = command.tokens_day, .month = command.tokens_month});
  if (!key) return std::unexpected(key.error());
  return *key + "\n";
}

std::string keys_usage_lines() {
  constexpr size_t help_column = 40;
  std::string lines;
  for (const KeysCommandRow& row : keys_commands) {
    std::string left = fmt::format("brellix keys {}", row.name);
    if (!row.synopsis.empty()) left += fmt::format(" {}", row.synopsis);
    // A synopsis that breaks goes on under its first argument.
    size_t indent = 2 + fmt::format("brellix keys {} ", row.name).size();
    for (size_t at = left.find('\n'); at != std::string::npos; at = left.find('\n', at + 1)) {
      left.insert(at + 1, std::string(indent, ' '));
    }
    if (left.size() + 2 < help_column - 1) {
      lines += fmt::format("  {:<{}}{}\n", left, help_column - 2, row.help);
    } else {
      lines += fmt::format("  {}\n{:<{}}{}\n", left, "", help_column, row.help);
    }
  }
  return lines;
}

}  // namespace brellix
