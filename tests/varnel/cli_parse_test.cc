/*
 * Feeds lists of words, together with environment variables set for a single call, to the
 * command-line parsers and checks what comes back, without launching anything. parse_cli yields
 * either a parsed command or an exit with its text, status and stream, and the helpers below set
 * up that call and unpack a run command from it. The profile parsers return the given settings or
 * an error whose message holds help and usage errors alike. Some cases go on to save or merge
 * those settings, since a value that was not given must stay distinguishable from one that was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "profile.h"
#include "harness.h"

namespace varnel {
namespace cli_parse_test {

// The variables are put back when this returns, so the parser has to take the environment's values
// during the call. The words start after the program's name.
std::variant<Cli, args::Exit> parse(std::vector<std::string> words, std::map<std::string, std::string> env = {}) {
  testing::ScopedEnv scoped;
  for (const auto& [name, value] : env) scoped.set(name, value);
  return parse_cli(words);
}

// Returns a reference into the parsed value, which must therefore outlive it; a temporary is good
// only within the same expression. An unexpected exit is recorded as a failure and answered with a
// static object, so that the caller can read on without a dangling reference. Any other command
// makes std::get throw.
const RunArgs& run_args(const std::variant<Cli, args::Exit>& parsed) {
  if (const auto* exit = std::get_if<args::Exit>(&parsed)) {
    ADD_FAILURE() << "unexpected exit: " << exit->text;
    static const RunArgs none;
    return none;
  }
  return *std::get<command::Run>(*std::get<Cli>(parsed).command).args;
}

TEST(CliParse, RunAloneTakesEveryDefault) {
  auto parsed = parse({"run"});
  const RunArgs& run = run_args(parsed);
  EXPECT_EQ(run.provider.provider, "openrouter");
  // One check for three options: it holds only if none of them was given, as they have no default
  // value of their own.
  EXPECT_FALSE(run.provider.upstream || run.provider.api_key_env || run.provider.api_key);
  const LaunchOptions& launch = run.launch;
  EXPECT_FALSE(launch.model || launch.relay_url);
  EXPECT_EQ(launch.codex_bin, "codex");
  EXPECT_EQ(launch.relay_bin, "brellix");
  EXPECT_EQ(launch.port, 4444);
  EXPECT_EQ(launch.approval, ApprovalPolicy::Never);
  EXPECT_EQ(launch.sandbox, SandboxMode::WorkspaceWrite);
  EXPECT_FALSE(launch.ask || launch.no_sandbox || launch.no_start_relay || launch.print_codex_command);
  EXPECT_EQ(launch.context_window, 128000u);
  EXPECT_TRUE(launch.codex_args.empty());
}

TEST(CliParse, EveryOptionFromTheCommandLine) {
  // Mixes the ways to write a value: as the next word, after "=", and glued to the short option as
  // in "-mm1". 4294967295 is the largest window that fits in 32 bits.
  auto parsed = parse({"run", "--provider", "Kimi", "--upstream=", "--api-key-env", "K", "--api-key", "s3",
                       "-mm1", "--codex-bin", "/x/codex", "--relay-bin=r", "--port", "1", "--relay-url", "http://h",
                       "--approval", "untrusted", "--sandbox=danger-full-access", "--ask", "--no-sandbox",
                       "--no-start-relay", "--print-codex-command", "--context-window", "4294967295", "exec"});
  const RunArgs& run = run_args(parsed);
  EXPECT_EQ(run.provider.provider, "Kimi");
  // "--upstream=" gives an empty value, which is not the same as leaving the option out.
  EXPECT_EQ(run.provider.upstream, "");
  EXPECT_EQ(run.provider.api_key_env, "K");
  EXPECT_EQ(run.provider.api_key, "s3");
  EXPECT_EQ(run.launch.model, "m1");
  EXPECT_EQ(run.launch.codex_bin, "/x/codex");
  EXPECT_EQ(run.launch.relay_bin, "r");
  EXPECT_EQ(run.launch.port, 1);
  EXPECT_EQ(run.launch.relay_url, "http://h");
  EXPECT_EQ(run.launch.approval, ApprovalPolicy::Untrusted);
  EXPECT_EQ(run.launch.sandbox, SandboxMode::DangerFullAccess);
  EXPECT_TRUE(run.launch.ask && run.launch.no_sandbox && run.launch.no_start_relay && run.launch.print_codex_command);
  EXPECT_EQ(run.launch.context_window, 4294967295u);
  EXPECT_EQ(run.launch.codex_args, std::vector<std::string>{"exec"});
}

TEST(CliParse, FallbacksRepeatInOrderWhereTheOtherTargetOptionsTakeOneValue) {
  auto parsed = parse({"run", "--fallback", "kimi", "--long-context=qwen:qwen3.7-max", "--fallback=ollama:qwen3:8b",
                       "--long-context-at", "0.85", "--fallback", "work"});
  const RunArgs& run = run_args(parsed);
  // Both spellings of the option add to one list in the order of the command line, and the options
  // between them do not interrupt it. The text after the name, with its further colon, is kept as
  // typed.
  EXPECT_EQ(run.launch.fallbacks, (std::vector<std::string>{"kimi", "ollama:qwen3:8b", "work"}));
  EXPECT_EQ(run.launch.long_context, "qwen:qwen3.7-max");
  EXPECT_EQ(run.launch.long_context_at, 0.85);
  EXPECT_TRUE(run.launch.codex_args.empty());

  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // The share must lie strictly between 0 and 1, so both ends are refused. The negative one is
  // written with "=", because a separate word that begins with a dash is not taken as a value and
  // would give a different error.
  const Case cases[] = {
      {{"--long-context", "a", "--long-context", "b"}, "error: the argument '--long-context <NAME[:MODEL]>' cannot be used multiple times"},
      {{"--fallback", "kimi:"}, "error: invalid value 'kimi:' for '--fallback <NAME[:MODEL]>': the model after ':' is empty"},
      {{"--long-context-at", "0"}, "error: invalid value '0' for '--long-context-at <SHARE>': expected a share of the window"},
      {{"--long-context-at", "1.0"}, "error: invalid value '1.0' for '--long-context-at <SHARE>'"},
      {{"--long-context-at=-0.5"}, "error: invalid value '-0.5' for '--long-context-at <SHARE>'"},
      {{"--long-context-at", "0.5x"}, "error: invalid value '0.5x' for '--long-context-at <SHARE>'"},
  };
  for (const auto& c : cases) {
    auto profile = parse_profile_run_args("deepseek", std::vector<std::string>(c.words));
    ASSERT_FALSE(profile) << c.error;
    EXPECT_TRUE(profile.error().message().starts_with(c.error)) << profile.error().message();
  }

  // The profile's grammars keep the list as given, and a config saves it over the saved one.
  auto config = parse_profile_config_args(std::vector<std::string>{"--fallback", "zai", "--fallback", "kimi:kimi-k2.6",
                                                                   "--long-context-at", "0.9"});
  ASSERT_TRUE(config) << config.error().message();
  ProfileConfig saved{.provider = "deepseek", .fallbacks = {"old"}, .long_context = "qwen"};
  // Saving overwrites only what was given. The new fallbacks replace "old" instead of joining it,
  // while the saved long_context, not mentioned in the words, stays "qwen".
  save_settings(config->given, saved);
  EXPECT_EQ(saved, (ProfileConfig{.provider = "deepseek", .fallbacks = {"zai", "kimi:kimi-k2.6"}, .long_context = "qwen",
                                  .long_context_at = 0.9}));
  // A launch without targets of its own takes the saved ones; with its own, those alone.
  EXPECT_EQ(merge_settings(SettingValues{}, saved).list(SettingId::fallbacks), saved.fallbacks);
  auto once = parse_profile_run_args("deepseek", std::vector<std::string>{"--fallback", "groq"});
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ(merge_settings(once->given, saved).list(SettingId::fallbacks), std::vector<std::string>{"groq"});
}

// The model is the one varnel took for itself; codex_args is what is left for Codex, in its
// original order.
struct CodexArgsCase {
  std::vector<std::string> words;
  std::optional<std::string> model;
  std::vector<std::string> codex_args;
};

TEST(CliParse, CodexArgsStartAtTheFirstWordThatIsNoOption) {
  // After the first word that is no option of run, nothing is interpreted any more: in the first
  // case "--model m2" goes to Codex and m1 stays the model. An unknown option starts the rest just
  // like a plain word or a lone "-". The first "--" is dropped as a separator, and a second one is
  // passed on.
  const CodexArgsCase cases[] = {
      {{"run", "-m", "m1", "exec", "--model", "m2"}, "m1", {"exec", "--model", "m2"}},
      {{"run", "--", "--model", "x"}, std::nullopt, {"--model", "x"}},
      {{"run", "--frobnicate", "-m", "x"}, std::nullopt, {"--frobnicate", "-m", "x"}},
      {{"run", "-x", "-h"}, std::nullopt, {"-x", "-h"}},
      {{"run", "--model=a", "--", "--", "--help"}, "a", {"--", "--help"}},
      {{"run", "-", "b"}, std::nullopt, {"-", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto parsed = parse(c.words);
    EXPECT_EQ(run_args(parsed).launch.model, c.model);
    EXPECT_EQ(run_args(parsed).launch.codex_args, c.codex_args);
  }
}

// A variable is looked at only when the chosen command has the option and the command line does
// not give it. A bad value can therefore go unnoticed, which the cases with "abc" pin down.
TEST(CliParse, EnvironmentFallsBehindTheCommandLineAndIsReadOnlyForTheChosenCommand) {
  EXPECT_EQ(run_args(parse({"run", "--port", "6000"}, {{"VARNEL_PORT", "5000"}})).launch.port, 6000);
  EXPECT_EQ(run_args(parse({"run"}, {{"VARNEL_PORT", "5000"}})).launch.port, 5000);
  auto status = parse({"relay", "status"}, {{"VARNEL_PORT", "5000"}});
  EXPECT_EQ(std::get<command::Relay>(*std::get<Cli>(status).command).command.args.port, 5000);

  EXPECT_EQ(run_args(parse({"run", "--port", "6000"}, {{"VARNEL_PORT", "abc"}})).launch.port, 6000);
  // This command takes no port, so the bad value is not an error for it.
  EXPECT_TRUE(std::holds_alternative<Cli>(parse({"profiles"}, {{"VARNEL_PORT", "abc"}})));
  // For a switch the variable's text decides, not its mere presence: "false" leaves the switch
  // off.
  EXPECT_FALSE(run_args(parse({"run"}, {{"VARNEL_ASK", "false"}})).launch.ask);
  EXPECT_TRUE(run_args(parse({"run"}, {{"VARNEL_NO_SANDBOX", "true"}})).launch.no_sandbox);
  // A variable that is set but empty counts as given and yields an empty model, not a missing one.
  EXPECT_EQ(run_args(parse({"run"}, {{"VARNEL_MODEL", ""}})).launch.model, "");
}

// The message is only the opening of the expected text; the usage lines that follow it are not
// compared in this table.
struct UsageErrorCase {
  std::vector<std::string> words;
  std::map<std::string, std::string> env;
  std::string message;
};

TEST(CliParse, UsageErrorsNameTheWordAndWhatWasExpected) {
  // A port passes two checks with different ranges: 65536 and -1 fail the first, 0 to 65535, while
  // 0 passes it and fails the second, 1 to 65535. "--port=-1" reaches the range check, but in
  // "--port -1" the second word looks like an option and the value counts as missing. Mode names
  // are matched with their case, and a switch's variable does not accept "1".
  const UsageErrorCase cases[] = {
      {{"run", "--port", "65536"}, {}, "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"run", "--port=-1"}, {}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
      {{"run", "--port", "-1"}, {}, "error: a value is required for '--port <PORT>' but none was supplied"},
      {{"run", "--port", "abc"}, {}, "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string"},
      {{"run"}, {{"VARNEL_PORT", "abc"}}, "error: invalid value 'abc' for '--port <PORT>'"},
      {{"relay", "status"}, {{"VARNEL_PORT", "abc"}}, "error: invalid value 'abc' for '--port <PORT>'"},
      {{"run"}, {{"VARNEL_ASK", "1"}}, "error: invalid value '1' for '--ask'"},
      {{"run", "--sandbox", "Read-Only"},
       {},
       "error: invalid value 'Read-Only' for '--sandbox <SANDBOX>': unknown sandbox mode \"Read-Only\""},
      {{"run", "--approval", "on_request"},
       {},
       "error: invalid value 'on_request' for '--approval <APPROVAL>': unknown approval policy \"on_request\""},
      {{"run", "--context-window", "4294967296"},
       {},
       "error: invalid value '4294967296' for '--context-window <CONTEXT_WINDOW>': 4294967296 is not in 0..=4294967295"},
      {{"run", "--port", "0"}, {}, "error: invalid value '0' for '--port <PORT>': 0 is not in 1..=65535"},
      {{"relay", "status"}, {{"VARNEL_PORT", "-0"}}, "error: invalid value '-0' for '--port <PORT>': -0 is not in 1..=65535"},
      {{"run", "-m", "a", "--model", "b"}, {}, "error: the argument '--model <MODEL>' cannot be used multiple times"},
      {{"run", "--ask", "--ask"}, {}, "error: the argument '--ask' cannot be used multiple times"},
      {{"run", "--ask=true"}, {}, "error: unexpected value 'true' for '--ask' found; no more were expected"},
      {{"run", "-m", "--ask"}, {}, "error: a value is required for '--model <MODEL>' but none was supplied"},
      {{"run", "--model"}, {}, "error: a value is required for '--model <MODEL>' but none was supplied"},
      {{"--model", "x"}, {}, "error: unexpected argument '--model' found"},
      {{"relay", "restart"}, {}, "error: unrecognized subcommand 'restart'"},
      {{"profiles", "extra"}, {}, "error: unexpected argument 'extra' found"},
      {{"relay-config", "--model", "x"}, {}, "error: unexpected argument '--model' found"},
      {{"run", std::string("bad\xff")}, {}, "error: invalid UTF-8 was detected"},
      {{"deepseek", std::string("\xc3")}, {}, "error: invalid UTF-8 was detected"},
      {{"run"}, {{"VARNEL_MODEL", "m\xff"}}, "error: invalid UTF-8 was detected in VARNEL_MODEL for '--model <MODEL>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto parsed = parse(c.words, c.env);
    ASSERT_TRUE(std::holds_alternative<args::Exit>(parsed));
    const auto& exit = std::get<args::Exit>(parsed);
    // Usage errors share one status and go to the error stream, unlike help that was asked for.
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.to_stderr);
    // Position 0 means that the text begins with the message, not merely that it contains it.
    EXPECT_EQ(exit.text.find(c.message), 0u) << exit.text;
  }
}

// Pins the whole text once: the message, the usage line of the command that was being parsed, and
// the closing hint, parted by blank lines.
TEST(CliParse, UsageErrorShowsTheCommandsUsageLine) {
  auto exit = std::get<args::Exit>(parse({"run", "--port", "x"}));
  EXPECT_EQ(exit.text,
            "error: invalid value 'x' for '--port <PORT>': invalid digit found in string\n\n"
            "Usage: varnel run [OPTIONS] [CODEX_ARGS]...\n\n"
            "For more information, try '--help'.\n");
}

// Words are read from left to right and the first one that ends the parse decides. In the first
// call that is "--help", before the bad port is reached and before the environment is checked; in
// the last call the bad port comes first and gives status 2.
TEST(CliParse, HelpWinsOverLaterWordsAndBadEnvironmentButNotOverEarlierErrors) {
  auto help = std::get<args::Exit>(parse({"run", "--help", "--port", "x"}, {{"VARNEL_PORT", "abc"}}));
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(help.to_stderr);
  EXPECT_TRUE(help.text.starts_with("Fully explicit launch path\n\nUsage: varnel run [OPTIONS] [CODEX_ARGS]...\n"));
  // Help shows the variable's text as it stands, even though "abc" would not be accepted as a
  // port.
  EXPECT_NE(help.text.find("[env: VARNEL_PORT=abc] [default: 4444]"), std::string::npos);
  EXPECT_EQ(std::get<args::Exit>(parse({"run", "--port", "x", "--help"})).status, 2);
}

// The key's variable is listed by name only, while the model's is shown with its value. Help text
// tends to end up in terminals and pasted logs, so the key must not be part of it.
TEST(CliParse, HelpNeverShowsTheApiKeyFromTheEnvironment) {
  auto help = std::get<args::Exit>(parse({"run", "-h"}, {{"VARNEL_API_KEY", "sk-secret"}, {"VARNEL_MODEL", "m9"}}));
  EXPECT_EQ(help.text.find("sk-secret"), std::string::npos);
  EXPECT_NE(help.text.find("[env: VARNEL_API_KEY]"), std::string::npos);
  EXPECT_NE(help.text.find("[env: VARNEL_MODEL=m9]"), std::string::npos);
}

TEST(CliParse, HelpAndVersionExits) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool to_stderr;
    std::string start;
  };
  // "-h" and "--help" give different texts at the top level. "relay" without a subcommand prints
  // its help too, but as an error: on the error stream with status 2. An empty start marks the
  // case that must not exit at all.
  const Case cases[] = {
      {{"--version"}, 0, false, "varnel 0.2.1\n"},
      {{"-V"}, 0, false, "varnel 0.2.1\n"},
      {{"--help"}, 0, false, "varnel launches Codex CLI through brellix for OpenAI-compatible providers.\n\nInterfaces:"},
      {{"-h"}, 0, false, "Launch Codex through brellix for OpenAI-compatible providers\n\nUsage: varnel [COMMAND]\n"},
      {{"relay"}, 2, true, "Manage relay processes directly\n\nUsage: varnel relay <COMMAND>\n"},
      {{"relay", "stop", "-h"}, 0, false, "Stop the managed relay for a port\n\nUsage: varnel relay stop [OPTIONS]\n"},
      {{"relay-config", "--help"}, 0, false, "Print a Codex config.toml snippet by delegating to brellix --print-config"},
      {{"run", "-V"}, 0, false, ""},  // -V is no option of run: it starts the Codex arguments
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto parsed = parse(c.words);
    if (c.start.empty()) {
      EXPECT_EQ(run_args(parsed).launch.codex_args, std::vector<std::string>{"-V"});
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<args::Exit>(parsed));
    const auto& exit = std::get<args::Exit>(parsed);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.to_stderr, c.to_stderr);
    EXPECT_TRUE(exit.text.starts_with(c.start)) << exit.text;
  }
}

TEST(CliParse, TopLevelLongHelpIsTheFixedText) {
  auto help = std::get<args::Exit>(parse({"--help"})).text;
  // The fragments lie across the places where one section meets the next, so a missing or doubled
  // blank line between them fails as well.
  EXPECT_NE(help.find("  varnel deepseek restart\n      Profile management commands.\n\nProviders:\n"), std::string::npos);
  EXPECT_NE(help.find("or pass --relay-url for an existing remote relay.\n\nUsage: varnel [COMMAND]\n\nCommands:\n"
                      "  run           Fully explicit launch path\n"),
            std::string::npos);
  EXPECT_EQ(help.find("\n  help "), std::string::npos) << "no help subcommand is listed";
}

// A first word that is no command is taken as a profile's name, and the words behind it are not
// examined: neither "--help" nor the bad port is acted on, and VARNEL_PORT is not read. "Run"
// shows that command names are matched with their case.
TEST(CliParse, UnknownFirstWordsBecomeProfileWordsVerbatim) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"}, {"deepseek", "--help"}, {"Run", "--port", "abc"}, {"my profile", "config", "--reset", "-h"}};
  for (const auto& words : cases) {
    auto parsed = parse(words, {{"VARNEL_PORT", "abc"}});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    EXPECT_EQ(std::get<command::External>(*std::get<Cli>(parsed).command).words, words);
  }
  // No words at all is a valid parse without a command, so callers have to check before they use
  // it.
  EXPECT_FALSE(std::get<Cli>(parse({})).command.has_value());
}

TEST(ProfileParse, LaunchGrammar) {
  // "--search" is unknown to this grammar, so it and everything after it go to Codex. The model
  // therefore stays the one glued to "-m", and the later "--model x" is no repetition.
  auto parsed = parse_profile_run_args("deepseek", std::vector<std::string>{"-mdeepseek-v4-flash", "--port=4555",
                                                                            "--ask", "--search", "--model", "x"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->given.text(SettingId::model), "deepseek-v4-flash");
  EXPECT_EQ(parsed->given.port(SettingId::port), 4555);
  EXPECT_TRUE(parsed->given.flag(SettingId::ask));
  EXPECT_EQ(parsed->codex_args, (std::vector<std::string>{"--search", "--model", "x"}));
  // Options that were not given stay unset instead of taking a default; otherwise a merge could
  // not tell them from a choice and would not use the saved values.
  EXPECT_FALSE(parsed->given.text(SettingId::sandbox) || parsed->given.text(SettingId::approval) ||
               parsed->given.text(SettingId::context_window));
}

TEST(ProfileParse, ErrorsAndHelpComeBackAsTheCommandsError) {
  struct Case {
    std::string profile;
    std::vector<std::string> words;
    std::string start;
  };
  // "--provider" gets a message of its own, where another word unknown to this grammar would start
  // the Codex arguments. Help comes back through the same error channel as the faults, and an
  // empty start marks the case that parses.
  const Case cases[] = {
      {"deepseek", {"--port", "65536"}, "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {"deepseek", {"--approval", "sometimes"}, "error: invalid value 'sometimes' for '--approval <APPROVAL>'"},
      {"deepseek", {"--ask", "--ask"}, "error: the argument '--ask' cannot be used multiple times"},
      {"deepseek", {"--provider", "x"}, "--provider is a setting the profile keeps, not one a launch takes"},
      {"deepseek", {"--search", "exec"}, ""},  // not an option here: Codex arguments start
      {"work", {"--help"}, "Usage: work [OPTIONS] [CODEX_ARGS]...\n"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_profile_run_args(c.profile, c.words);
    if (c.start.empty()) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->codex_args, c.words);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with(c.start)) << parsed.error().message();
    // The text is handed on as an error message, so it must not bring its own final newline.
    EXPECT_FALSE(parsed.error().message().ends_with("\n"));
  }
  // The usage line carries the profile's name in place of a command, so the user sees the words
  // that were actually typed.
  EXPECT_NE(parse_profile_run_args("work", std::vector<std::string>{"--port", "x"})
                .error()
                .message()
                .find("\n\nUsage: work [OPTIONS] [CODEX_ARGS]...\n"),
            std::string::npos);
}

TEST(ProfileParse, ConfigGrammar) {
  // Gives nearly every setting a value unlike its default, so one stored under the wrong name or
  // lost on the way shows up in the comparison of the whole profile.
  auto parsed = parse_profile_config_args(std::vector<std::string>{
      "--provider", "custom", "-m", "vendor/model", "--upstream", "https://u/v1", "--api-key-env", "K", "--port",
      "1", "--codex-bin", "c", "--relay-bin", "r", "--relay-url", "http://r", "--approval", "on-failure",
      "--sandbox", "read-only", "--context-window", "7", "--reset", "--show"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  // What the words save, each in the profile's own form.
  ProfileConfig saved{.provider = "deepseek", .codex_args = {"kept"}};
  // The saved provider gives way to the new one, but codex_args has no option in these words and
  // must come through the save as it was.
  save_settings(parsed->given, saved);
  EXPECT_EQ(saved, (ProfileConfig{.provider = "custom", .model = "vendor/model", .upstream = "https://u/v1",
                                  .api_key_env = "K", .port = 1, .codex_bin = "c", .relay_bin = "r",
                                  .relay_url = "http://r", .approval = "on-failure", .sandbox = "read-only",
                                  .context_window = 7, .codex_args = {"kept"}}));
  // Both are switches for the command itself; the comparison above shows that they leave no trace
  // in the saved profile.
  EXPECT_TRUE(parsed->reset && parsed->show);

  // This grammar has no Codex arguments to collect, so a word that would start them in a launch is
  // an error here.
  auto stray = parse_profile_config_args(std::vector<std::string>{"stray"});
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().message(),
            "error: unexpected argument 'stray' found\n\nUsage: config [OPTIONS]\n\nFor more information, try '--help'.");
}

}  // namespace cli_parse_test
}  // namespace varnel
