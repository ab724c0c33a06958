#include "argparse.h"

#include <algorithm>
#include <cstdlib>

#include "text.h"

namespace varnel::args {

std::optional<std::string> Matches::value(std::string_view id) const {
  if (auto it = values.find(id); it != values.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> Matches::list(std::string_view id) const {
  if (auto it = lists.find(id); it != lists.end()) return it->second;
  return {};
}

bool Matches::flag(std::string_view id) const {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

namespace {

bool is_flag(const Option& option) { return option.value_name.empty(); }

// "--port <PORT>" or "--ask", as errors name an option.
std::string display(const Option& option) {
  std::string text = fmt::format("--{}", option.long_name);
  if (!is_flag(option)) text += fmt::format(" <{}>", option.value_name);
  return text;
}

bool has_options(const Command& command) { return !command.options.empty(); }

std::string usage(const Command& command, std::string_view path) {
  std::string line = fmt::format("Usage: {}", path);
  if (has_options(command)) line += " [OPTIONS]";
  if (!command.subcommands.empty()) line += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  if (command.trailing) line += fmt::format(fmt::runtime(command.trailing->single ? " [{}]" : " [{}]..."), command.trailing->value_name);
  return line;
}

// Two-column rows, the second column aligned one past the widest first column plus one blank.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    std::string line = fmt::format("  {:<{}}  {}", left, width, right);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
}

std::string help(const Command& command, std::string_view path, bool long_form) {
  std::string out;
  std::string_view about = long_form && !command.long_about.empty() ? command.long_about : command.about;
  if (!about.empty()) out += fmt::format("{}\n\n", about);
  out += usage(command, path) + "\n";

  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : command.subcommands) rows.emplace_back(sub.name, sub.about);
    out += "\nCommands:\n";
    append_rows(out, rows);
  }
  if (command.trailing) {
    out += "\nArguments:\n";
    std::string_view form = command.trailing->single ? "[{}]" : "[{}]...";
    append_rows(out, {{fmt::format(fmt::runtime(form), command.trailing->value_name), std::string(command.trailing->help)}});
  }

  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : command.options) {
    std::string left = option.short_name ? fmt::format("-{}, ", option.short_name) : std::string("    ");
    left += display(option);
    std::string right(option.help);
    if (command.use_env && !option.env.empty()) {
      std::string shown;
      if (!option.hide_env_value) {
        const char* current = std::getenv(std::string(option.env).c_str());
        shown = fmt::format("={}", current ? current : "");
      }
      right += fmt::format(" [env: {}{}]", option.env, shown);
    }
    if (option.default_value) right += fmt::format(" [default: {}]", *option.default_value);
    rows.emplace_back(std::move(left), std::move(right));
  }
  bool distinct_long = !command.long_about.empty() && command.long_about != command.about;
  rows.emplace_back("-h, --help", distinct_long && long_form ? "Print help (see a summary with '-h')"
                    : distinct_long                           ? "Print help (see more with '--help')"
                                                              : "Print help");
  if (!command.version.empty()) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  append_rows(out, rows);
  return out;
}

class Parser {
 public:
  Parser(const Command& command, std::string path) : command_(command), path_(std::move(path)) {}

  std::variant<Matches, Exit> run(std::span<const std::string> words, Matches matches) {
    matches_ = std::move(matches);
    for (const auto& word : words) {
      if (!is_valid_utf8(word)) return error("invalid UTF-8 was detected");
    }
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (trailing_started_) {
        if (takes_single() && !matches_.trailing.empty()) return error(fmt::format("unexpected argument '{}' found", word));
        matches_.trailing.push_back(word);
        continue;
      }
      if (word == "--") {
        if (command_.trailing) {
          trailing_started_ = true;
          continue;
        }
        return error(fmt::format("unexpected argument '{}' found", word));
      }
      if (word.starts_with("--")) {
        std::string_view body = std::string_view(word).substr(2);
        size_t equals = body.find('=');
        std::string_view name = body.substr(0, equals);
        std::optional<std::string_view> inline_value;
        if (equals != std::string_view::npos) inline_value = body.substr(equals + 1);
        if (name == "help" && !inline_value) return Exit{help(command_, path_, true), 0, false};
        if (name == "version" && !command_.version.empty() && !inline_value) return version();
        const Option* option = find([&](const Option& o) { return o.long_name == name; });
        if (!option) {
          if (!takes_single() && start_trailing(word)) continue;
          return error(fmt::format("unexpected argument '{}' found", word));
        }
        if (auto failed = take(*option, inline_value, words, i)) return *failed;
        continue;
      }
      if (word.size() > 1 && word[0] == '-') {
        char letter = word[1];
        std::optional<std::string_view> attached;
        if (word.size() > 2) attached = std::string_view(word).substr(word[2] == '=' ? 3 : 2);
        if (letter == 'h' && !attached) return Exit{help(command_, path_, false), 0, false};
        if (letter == 'V' && !command_.version.empty() && !attached) return version();
        const Option* option = find([&](const Option& o) { return o.short_name == letter; });
        if (!option || (is_flag(*option) && attached)) {
          if (!takes_single() && start_trailing(word)) continue;
          return error(fmt::format("unexpected argument '{}' found", word));
        }
        if (auto failed = take(*option, attached, words, i)) return *failed;
        continue;
      }
      if (!command_.subcommands.empty()) {
        for (const auto& sub : command_.subcommands) {
          if (sub.name != word) continue;
          Matches nested;
          nested.path = matches_.path;
          nested.path.emplace_back(sub.name);
          return Parser(sub, fmt::format("{} {}", path_, sub.name)).run(words.subspan(i + 1), std::move(nested));
        }
        if (command_.external_subcommands) {
          matches_.external.emplace(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
          return finish();
        }
        return error(fmt::format("unrecognized subcommand '{}'", word));
      }
      if (takes_single()) {
        if (!matches_.trailing.empty()) return error(fmt::format("unexpected argument '{}' found", word));
        matches_.trailing.push_back(word);
        continue;
      }
      if (start_trailing(word)) continue;
      return error(fmt::format("unexpected argument '{}' found", word));
    }
    if (command_.subcommand_required) return Exit{help(command_, path_, false), 2, true};
    return finish();
  }

 private:
  template <class Pred>
  const Option* find(Pred pred) const {
    auto it = std::ranges::find_if(command_.options, pred);
    return it == command_.options.end() ? nullptr : &*it;
  }

  bool takes_single() const { return command_.trailing && command_.trailing->single; }

  bool start_trailing(const std::string& word) {
    if (!command_.trailing) return false;
    trailing_started_ = true;
    matches_.trailing.push_back(word);
    return true;
  }

  // Takes the option at words[i], with its value attached or in the next word.
  std::optional<Exit> take(const Option& option, std::optional<std::string_view> attached,
                           std::span<const std::string> words, size_t& i) {
    bool seen = is_flag(option) ? matches_.flags.contains(option.id)
                                : !option.repeatable && matches_.values.contains(option.id);
    if (seen) return error(fmt::format("the argument '{}' cannot be used multiple times", display(option)));
    if (is_flag(option)) {
      if (attached) {
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached,
                                 display(option)));
      }
      matches_.flags.emplace(option.id, true);
      return std::nullopt;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < words.size() && !(words[i + 1].size() > 1 && words[i + 1][0] == '-')) {
      value = words[++i];
    } else {
      return error(fmt::format("a value is required for '{}' but none was supplied", display(option)));
    }
    if (auto failed = check(option, value)) return failed;
    if (option.repeatable) {
      matches_.lists[std::string(option.id)].push_back(std::move(value));
    } else {
      matches_.values.emplace(option.id, std::move(value));
    }
    return std::nullopt;
  }

  std::optional<Exit> check(const Option& option, const std::string& value) {
    if (!option.check) return std::nullopt;
    auto checked = option.check(value);
    if (checked) return std::nullopt;
    return error(fmt::format("invalid value '{}' for '{}': {}", value, display(option), checked.error().message()));
  }

  // Environment fallbacks and defaults, for the options of the chosen command only.
  std::variant<Matches, Exit> finish() {
    for (const auto& option : command_.options) {
      if (is_flag(option)) {
        if (matches_.flags.contains(option.id)) continue;
        bool value = false;
        if (auto bad = check_utf8(option, env_value(option))) return *bad;
        if (const char* env = env_value(option)) {
          std::string_view text = env;
          if (text != "true" && text != "false") {
            return error(fmt::format("invalid value '{}' for '{}': value was not a boolean", text, display(option)));
          }
          value = text == "true";
        }
        matches_.flags.emplace(option.id, value);
        continue;
      }
      if (option.repeatable || matches_.values.contains(option.id)) continue;
      if (auto bad = check_utf8(option, env_value(option))) return *bad;
      if (const char* env = env_value(option)) {
        if (auto failed = check(option, env)) return *failed;
        matches_.values.emplace(option.id, env);
      } else if (option.default_value) {
        matches_.values.emplace(option.id, *option.default_value);
        matches_.defaulted.emplace(option.id);
      }
    }
    return std::move(matches_);
  }

  const char* env_value(const Option& option) const {
    if (!command_.use_env || option.env.empty()) return nullptr;
    return std::getenv(std::string(option.env).c_str());
  }

  std::optional<Exit> check_utf8(const Option& option, const char* value) const {
    if (!value || is_valid_utf8(value)) return std::nullopt;
    return error(fmt::format("invalid UTF-8 was detected in {} for '{}'", option.env, display(option)));
  }

  Exit version() const { return Exit{fmt::format("{} {}\n", path_, command_.version), 0, false}; }

  Exit error(const std::string& message) const {
    return Exit{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage(command_, path_)),
                2, true};
  }

  const Command& command_;
  std::string path_;
  Matches matches_;
  bool trailing_started_ = false;
};

}  // namespace

std::variant<Matches, Exit> parse(const Command& root, std::string_view program, std::span<const std::string> words) {
  return Parser(root, std::string(program)).run(words, Matches{});
}

}  // namespace varnel::args
