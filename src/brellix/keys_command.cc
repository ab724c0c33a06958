#include "keys_command.h"

#include <charconv>

#include <fmt/format.h>

#include "keys_table.h"
#include "text.h"

namespace brellix {

using varnel::debug_quote;
using varnel::fail;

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
    auto take_value = [&]() -> Result<std::string_view> {
      if (value) return *value;
      if (i + 1 < args.size()) return args[++i];
      return fail("option {} needs a value", name);
    };
    if (name == "--admin") {
      command.admin = true;
    } else if (name == "--keys-file" || name == "--rpm") {
      auto text = take_value();
      if (!text) return std::unexpected(text.error());
      if (name == "--keys-file") {
        command.keys_file = std::string(*text);
      } else {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), command.rpm);
        if (ec != std::errc() || end != text->data() + text->size() || command.rpm == 0) {
          return fail("invalid --rpm {}: expected a positive number", debug_quote(*text));
        }
      }
    } else if (arg.starts_with('-')) {
      return fail("unknown option {}", debug_quote(arg));
    } else {
      positional.push_back(arg);
    }
  }
  if (args[0] == "hash") {
    if (!positional.empty()) return fail("unexpected argument {}", debug_quote(positional[0]));
    command.kind = KeysCommand::Kind::Hash;
    return command;
  }
  if (args[0] != "add") return fail("unknown keys command {}; expected add or hash", debug_quote(args[0]));
  command.kind = KeysCommand::Kind::Add;
  if (positional.size() != 1) return fail("keys add takes one NAME");
  command.name = std::string(positional[0]);
  if (command.keys_file.empty()) command.keys_file = env("BRELLIX_KEYS_FILE").value_or("");
  if (command.keys_file.empty()) return fail("keys add needs --keys-file PATH (or BRELLIX_KEYS_FILE)");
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
  auto key = add_key(command.keys_file, command.name, command.admin, command.rpm);
  if (!key) return std::unexpected(key.error());
  return *key + "\n";
}

}  // namespace brellix
