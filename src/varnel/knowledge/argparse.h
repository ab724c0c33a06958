#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

// A small declarative command-line parser. The general-purpose parsers at hand could not give this
// grammar exactly: a trailing list that starts at the first unknown word and then takes everything
// verbatim, help that wins over a bad environment value, environment fallbacks read only for the
// chosen command, and errors that come back as values so profile commands can report them as their own.
namespace varnel::args {

/// Checks one value; the error's message is shown after "invalid value '…' for '…': ".
using ValueCheck = Result<> (*)(std::string_view value);

struct Option {
  std::string_view id;          ///< key of the value in `Matches`
  std::string_view long_name;   ///< without the leading "--"
  char short_name = 0;
  std::string_view value_name;  ///< empty for a flag, which takes no value
  std::string_view help;
  std::string_view env;         ///< environment fallback, if any
  std::optional<std::string_view> default_value;
  bool hide_env_value = false;
  ValueCheck check = nullptr;
  /// Taken any number of times, each value kept in order; such an option has no variable or default.
  bool repeatable = false;
};

/// The one positional: a pass-through list (Codex's arguments), which starts at the first word the
/// grammar does not know and takes every word after it as it is; or a single word (a profile name),
/// before or after which the command's options may come.
struct Trailing {
  std::string_view value_name;
  std::string_view help;
  bool single = false;
};

struct Command {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  ///< shown by --help in place of `about`, when set
  std::string_view version;     ///< gives -V/--version, when set
  std::vector<Option> options;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool external_subcommands = false;  ///< an unknown first word starts a list of raw words
  std::optional<Trailing> trailing;   ///< the one positional, if any
  bool use_env = true;
};

/// The parsed words: the chosen subcommands, option values (after environment and defaults), flags
/// given, and the trailing or external words.
struct Matches {
  std::vector<std::string> path;
  std::map<std::string, std::string, std::less<>> values;
  /// Every value of a repeatable option, in the order given; `values` holds none of them.
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::map<std::string, bool, std::less<>> flags;
  /// The ids whose value is the option's default: neither typed nor from the environment.
  std::set<std::string, std::less<>> defaulted;
  std::vector<std::string> trailing;
  std::optional<std::vector<std::string>> external;

  std::optional<std::string> value(std::string_view id) const;
  std::vector<std::string> list(std::string_view id) const;
  bool flag(std::string_view id) const;
};

/// Help, version or a usage error: the text to print, where, and the exit status.
struct Exit {
  std::string text;
  int status = 0;
  bool to_stderr = false;
};

/// Parses `words` (without the program name) against `root`, named `program` in usage lines. One
/// rule for every command: its options may come anywhere before `--`; after `--`, every word is
/// the positional's.
std::variant<Matches, Exit> parse(const Command& root, std::string_view program, std::span<const std::string> words);

}  // namespace varnel::args
