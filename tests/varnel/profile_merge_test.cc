// How a profile launch's settings come together: the command line, then the saved profile, then
// the fixed defaults, field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli.h"
#include "profile.h"

namespace varnel {

// Readable failures: every field on one line.
void PrintTo(const LaunchOptions& o, std::ostream* out) {
  *out << fmt::format(
      "{{model={} ({}{}) codex_bin={} relay_bin={} port={} relay_url={} approval={} sandbox={} ask={} no_sandbox={} "
      "no_start_relay={} print={} context_window={} typed={} codex_args={}}}",
      o.model.value_or("(none)"), to_string(o.model_source), o.use_default_model ? ", else the default" : "",
      o.codex_bin, o.relay_bin, o.port, o.relay_url.value_or("(none)"), to_string(o.approval), to_string(o.sandbox),
      o.ask, o.no_sandbox, o.no_start_relay, o.print_codex_command, o.context_window,
      o.typed_context_window ? std::to_string(*o.typed_context_window) : "(none)", o.codex_args);
}

namespace profile_merge_test {

// Every field of a saved profile set, each to a value no default has.
ProfileConfig full_profile() {
  // The numbers and texts differ from defaults_for() on purpose: port 5001 against 4444, window
  // 64000 against 128000. A field that wrongly fell through to its default would show. The
  // provider, upstream and key variable have no counterpart in the expected options.
  return ProfileConfig{
      .provider = "deepseek",
      .model = "saved-model",
      .upstream = "https://saved.example/v1",
      .api_key_env = "SAVED_KEY",
      .port = 5001,
      .codex_bin = "/saved/codex",
      .relay_bin = "/saved/brellix",
      .relay_url = "https://saved-relay.example/v1",
      .approval = "on-failure",
      .sandbox = "read-only",
      .context_window = 64000,
      .codex_args = {"--saved", "arg"},
  };
}

// What a profile with nothing but its provider launches with: the plan takes the provider's
// default model, if it has one.
LaunchOptions defaults_for() {
  // Fields not named here keep the initial values of LaunchOptions itself: no model, no relay URL,
  // no Codex arguments and the switches off.
  return LaunchOptions{
      .use_default_model = true,
      .codex_bin = "codex",
      .relay_bin = "brellix",
      .port = 4444,
      .approval = ApprovalPolicy::Never,
      .sandbox = SandboxMode::WorkspaceWrite,
      .context_window = 128000,
  };
}

// The words after a profile name, as the launch grammar reads them.
ProfileRunArgs typed(std::vector<std::string> words) { return *parse_profile_run_args("p", words); }

// Each case merges one saved profile with one parsed command line and compares the whole result,
// so a field that changes by mistake fails even where the case is about another field.
TEST(ProfileMerge, CommandLineThenProfileThenDefaults) {
  struct Case {
    std::string name;
    ProfileConfig profile;
    ProfileRunArgs given;
    LaunchOptions expected;
  };
  // Goes through the real launch grammar. The closing --typed is no launch option, so it becomes
  // the one Codex argument expected in from_command_line.
  const ProfileRunArgs everything_given = typed({"--model", "typed-model", "--port", "6002", "--relay-url",
                                                  "https://typed-relay.example/v1", "--approval", "untrusted",
                                                  "--sandbox", "danger-full-access", "--ask", "--no-start-relay",
                                                  "--print-codex-command", "--context-window", "32000", "--typed"});
  // use_default_model is true even though the profile has a model: it is a permission for the
  // plan, not a sign that the model is missing. typed_context_window stays empty because 64000
  // came from the file, whereas a typed 32000 fills both window fields.
  LaunchOptions from_profile{
      .model = "saved-model",
      .model_source = ModelSource::Profile,
      .use_default_model = true,
      .codex_bin = "/saved/codex",
      .relay_bin = "/saved/brellix",
      .port = 5001,
      .relay_url = "https://saved-relay.example/v1",
      .approval = ApprovalPolicy::OnFailure,
      .sandbox = SandboxMode::ReadOnly,
      .context_window = 64000,
      .codex_args = {"--saved", "arg"},
  };
  // The executables have no command-line option after a profile name: they stay the profile's.
  LaunchOptions from_command_line{
      .model = "typed-model",
      .model_source = ModelSource::Typed,
      .use_default_model = true,
      .codex_bin = "/saved/codex",
      .relay_bin = "/saved/brellix",
      .port = 6002,
      .relay_url = "https://typed-relay.example/v1",
      .approval = ApprovalPolicy::Untrusted,
      .sandbox = SandboxMode::DangerFullAccess,
      .ask = true,
      .no_start_relay = true,
      .print_codex_command = true,
      .typed_context_window = 32000,
      .context_window = 32000,
      .codex_args = {"--typed"},
  };
  // Same words over a profile that holds only its provider: just the two executables change, to
  // the fixed defaults, since a launch cannot type them.
  LaunchOptions typed_over_defaults = from_command_line;
  typed_over_defaults.codex_bin = "codex";
  typed_over_defaults.relay_bin = "brellix";
  // Only the flag differs: sandbox is still ReadOnly, so the merge itself does not turn
  // --no-sandbox into another mode.
  LaunchOptions no_sandbox = from_profile;
  no_sandbox.no_sandbox = true;
  // The two policies fall back to Never and WorkspaceWrite, while the other saved values, such as
  // port 5001, are kept: one bad text does not discard the profile.
  LaunchOptions unparsable = from_profile;
  unparsable.approval = ApprovalPolicy::Never;
  unparsable.sandbox = SandboxMode::WorkspaceWrite;
  // Each field falls back by itself. The typed approval takes its place, and the sandbox, for
  // which nothing was typed, stays at the default.
  LaunchOptions unparsable_but_typed = unparsable;
  unparsable_but_typed.approval = ApprovalPolicy::OnRequest;
  ProfileConfig bad_policies = full_profile();
  // "sometimes" is no policy at all. "Read-Only" differs from the valid "read-only" only in case,
  // so it also fixes that the saved texts are matched case-sensitively.
  bad_policies.approval = "sometimes";
  bad_policies.sandbox = "Read-Only";

  const std::vector<Case> cases = {
      {"the command line wins over every saved value", full_profile(), everything_given, from_command_line},
      {"the profile fills what the command line leaves out", full_profile(), typed({}), from_profile},
      {"the fixed defaults fill what neither gives; the model is left to the plan", {.provider = "deepseek"},
       typed({}), defaults_for()},
      {"command-line values over the fixed defaults", {.provider = "custom"}, everything_given, typed_over_defaults},
      {"--no-sandbox is carried for the launch to apply; the saved sandbox is kept", full_profile(),
       typed({"--no-sandbox"}), no_sandbox},
      {"saved approval and sandbox texts that no longer parse fall back to the defaults", bad_policies, typed({}),
       unparsable},
      {"a typed approval still wins over an unparsable saved one", bad_policies,
       typed({"--approval", "on-request"}), unparsable_but_typed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mismatch is shown through PrintTo above; a field added to LaunchOptions should be added
    // there too, or a difference in it will not be visible in the message.
    EXPECT_EQ(merge_launch_options(c.profile, c.given), c.expected);
  }
}

// The list is taken whole from one side or the other. Joining them would hand Codex saved words
// that the person meant to replace for this run.
TEST(ProfileMerge, CodexArgumentsReplaceTheSavedOnesWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> saved;
    std::vector<std::string> typed;
    std::vector<std::string> expected;
  };
  // What counts is whether the typed list is empty, not whether its words are. With "--search"
  // saved, a typed list of one empty word has size one and wins, so the result is that one empty
  // word.
  const std::vector<Case> cases = {
      {"typed arguments replace, never append", {"--search", "exec"}, {"--full-auto"}, {"--full-auto"}},
      {"no typed arguments keep the saved ones", {"--search", "exec"}, {}, {"--search", "exec"}},
      {"an empty word typed is still an argument", {"--search"}, {""}, {""}},
      {"neither gives none", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileConfig profile{.provider = "deepseek", .codex_args = c.saved};
    // The parsed arguments are built directly here, without typed(), so the rule is tested apart
    // from how the grammar splits words.
    EXPECT_EQ(merge_launch_options(profile, {.codex_args = c.typed}).codex_args, c.expected);
  }
}

}  // namespace profile_merge_test
}  // namespace varnel
