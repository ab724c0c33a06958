/*
 * Checks how a launch plan becomes Codex's arguments and environment, and what comes back when
 * such a command runs. The helpers chain: provider resolves a profile, plan_of wraps it in a plan
 * with a route, and remote redirects that plan to a relay elsewhere. codex_command then builds the
 * command without starting anything, and exec_codex runs it against a fake Codex steered by
 * FAKE_CODEX_ variables. Keys are read while the profile is resolved, so a test must set its
 * variables before it calls provider.
 */
#include "codex.h"
#include "launch_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "files.h"
#include "codex_home.h"
#include "harness.h"
#include "process.h"

namespace varnel {
namespace codex_test {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;

using testing::CodexHome;

// Resolved as a launch resolves it: the key variable is read now, from the box's environment.
ProviderProfile provider(std::string name, std::string key_env, std::optional<std::string> key = std::nullopt) {
  auto resolved = ProviderProfile::resolve(
      {.provider = std::move(name), .upstream = "https://upstream.invalid/v1", .api_key_env = std::move(key_env),
       .api_key = std::move(key)});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
  // compile in a function that returns one.
  EXPECT_TRUE(resolved) << resolved.error().report();
  return std::move(*resolved);
}

// Picks the route a plain launch would get: a local relay if the provider needs one, otherwise
// none. The route is asked of plan.provider, since the parameter has been moved from by then.
LaunchPlan plan_of(ProviderProfile provider) {
  LaunchPlan plan{.provider = std::move(provider)};
  plan.route = plan.provider.needs_relay() ? RelayRoute::Local : RelayRoute::None;
  return plan;
}

// Overrides the route plan_of chose, so even a provider that needs no relay, such as openai, can
// be sent through one.
LaunchPlan remote(LaunchPlan plan, std::string url) {
  plan.route = RelayRoute::Remote;
  plan.relay_url = std::move(url);
  return plan;
}

// Stands in for a resolved path in the tests that only build a command; it is not run, so it need
// not exist.
const std::string codex_path = "/bin/codex";

// ---- command construction

TEST(CodexCommand, WorkedExampleOfALocalRelayLaunch) {
  CodexHome box;
  // Has to come before provider, which reads the variable at once.
  box.env.set("DEEPSEEK_API_KEY", "sk-deep");
  LaunchPlan plan = plan_of(provider("deepseek", "DEEPSEEK_API_KEY"));
  plan.model = "deepseek-v4-pro";
  plan.context_window = 128000;
  plan.port = 4444;
  // The last argument is the catalog path and becomes model_catalog_json. The tests that pass
  // nullopt expect no such setting.
  CodexCommand command = codex_command(plan, codex_path, false, "/state/models-deepseek-4444.json");
  // The values of -c are TOML, so strings carry their own quotes and the window, a number, does
  // not; -m takes the id bare. The name uses the delimiter R"x( because its text contains )" and
  // would end a plain raw string early.
  EXPECT_THAT(command.argv,
              ElementsAre(codex_path,                                                          //
                          "-c", R"(model_provider="varnel")",                                 //
                          "-c", R"x(model_providers.varnel.name="varnel (deepseek)")x",         //
                          "-c", R"(model_providers.varnel.base_url="http://127.0.0.1:4444/v1")",  //
                          "-c", R"(model_providers.varnel.wire_api="responses")",             //
                          "-c", R"(model_providers.varnel.env_key="DEEPSEEK_API_KEY")",       //
                          "-c", R"(model_catalog_json="/state/models-deepseek-4444.json")",   //
                          "-m", "deepseek-v4-pro",                                            //
                          "-c", "model_context_window=128000",                                //
                          "-c", R"(approval_policy="never")",                                 //
                          "-s", "workspace-write"));
  // The key goes out twice, under the provider's own variable and as OPENAI_API_KEY. The proxy
  // exception keeps requests to the loopback relay away from a configured proxy, and comes in both
  // spellings because programs differ in which one they read.
  EXPECT_THAT(command.env, ElementsAre(Pair("DEEPSEEK_API_KEY", "sk-deep"), Pair("OPENAI_API_KEY", "sk-deep"),
                                       Pair("NO_PROXY", "127.0.0.1,localhost,::1"),
                                       Pair("no_proxy", "127.0.0.1,localhost,::1")));
}

TEST(CodexCommand, LaunchKinds) {
  CodexHome box;
  // Both variables are set before the table is built, because its entries resolve their providers
  // as they are initialized. Their values differ from the explicit keys below, so a key taken from
  // the wrong source would show.
  box.env.set("MOONSHOT_API_KEY", "sk-moon");
  box.env.set("OPENAI_API_KEY", "sk-from-env");
  struct Case {
    std::string name;
    LaunchPlan plan;
    std::vector<std::string> args;  // after the Codex path
    EnvPairs env;
  };
  // Takes the plan by value, changes the copy and returns it, so a case can be written as one
  // expression inside the const table.
  auto with = [](LaunchPlan plan, auto&& change) {
    change(plan);
    return plan;
  };
  const std::vector<Case> cases = {
      {"openai direct", plan_of(provider("openai", "OPENAI_API_KEY")),
       {"-c", R"(approval_policy="never")", "-s", "workspace-write"},
       {}},
      {"openai through a remote relay",
       with(remote(plan_of(provider("openai", "OPENAI_API_KEY", "sk-open")), "https://relay.example/v1"),
            [](LaunchPlan& p) {
              // The remote URL is passed on as given. As it is not a loopback address, no proxy
              // exception is expected. The provider's own variable is OPENAI_API_KEY here, so the
              // same pair appears twice, and the comparison counts both.
              p.model = "gpt-5.5";
              p.context_window = 400000;
              p.approval = ApprovalPolicy::OnRequest;
            }),
       {"-c", R"(model_provider="varnel")", "-c", R"x(model_providers.varnel.name="varnel (openai)")x", "-c",
        R"(model_providers.varnel.base_url="https://relay.example/v1")", "-c",
        R"(model_providers.varnel.wire_api="responses")", "-c", R"(model_providers.varnel.env_key="OPENAI_API_KEY")",
        "-m", "gpt-5.5", "-c", "model_context_window=400000", "-c", R"(approval_policy="on-request")", "-s",
        "workspace-write"},
       {{"OPENAI_API_KEY", "sk-open"}, {"OPENAI_API_KEY", "sk-open"}}},
      {"an empty explicit key is no key, and the variable is not consulted",
       with(plan_of(provider("kimi", "MOONSHOT_API_KEY", "")),
            [](LaunchPlan& p) {
              // MOONSHOT_API_KEY holds sk-moon, yet no key is expected in the environment: an
              // empty explicit key still counts as given. The env_key setting names the variable
              // all the same.
              p.port = 5555;
              p.sandbox = SandboxMode::ReadOnly;
              p.approval = ApprovalPolicy::OnFailure;
            }),
       {"-c", R"(model_provider="varnel")", "-c", R"x(model_providers.varnel.name="varnel (kimi)")x", "-c",
        R"(model_providers.varnel.base_url="http://127.0.0.1:5555/v1")", "-c",
        R"(model_providers.varnel.wire_api="responses")", "-c",
        R"(model_providers.varnel.env_key="MOONSHOT_API_KEY")", "-c", R"(approval_policy="on-failure")", "-s",
        "read-only"},
       {{"NO_PROXY", "127.0.0.1,localhost,::1"}, {"no_proxy", "127.0.0.1,localhost,::1"}}},
      {"danger-full-access drops approval and -s; extra arguments come last, unchanged",
       with(plan_of(provider("openai", "OPENAI_API_KEY")),
            [](LaunchPlan& p) {
              // The person's own approval_policy follows the bypass flag untouched, and even the
              // empty last argument is kept. The plan's Untrusted policy leaves no trace, because
              // the flag replaces both settings.
              p.codex_args = {"-c", "approval_policy=\"never\"", "--search", "exec", ""};
              p.sandbox = SandboxMode::DangerFullAccess;
              p.approval = ApprovalPolicy::Untrusted;
            }),
       {"--dangerously-bypass-approvals-and-sandbox", "-c", "approval_policy=\"never\"", "--search", "exec", ""},
       {}},
      {"a model id with a quote and a backslash goes to -m unchanged",
       with(plan_of(provider("openai", "OPENAI_API_KEY")),
            [](LaunchPlan& p) {
              // Unlike a -c value, the id is not TOML, so escaping the quote or the backslash
              // would change the name Codex sees.
              p.model = R"(my"model\1.5)";
              p.context_window = 7;
            }),
       {"-m", R"(my"model\1.5)", "-c", "model_context_window=7", "-c", R"(approval_policy="never")", "-s",
        "workspace-write"},
       {}},
      {"a model id that starts with a dash goes as --model=ID, which Codex cannot take for an option",
       with(plan_of(provider("openai", "OPENAI_API_KEY")),
            [](LaunchPlan& p) {
              // Joined by =, the id is part of one word. As a word of its own after -m it could be
              // read as the flag that turns the sandbox off. The expected arguments still end in
              // workspace-write.
              p.model = "--dangerously-bypass-approvals-and-sandbox";
              p.context_window = 7;
            }),
       {"--model=--dangerously-bypass-approvals-and-sandbox", "-c", "model_context_window=7", "-c",
        R"(approval_policy="never")", "-s", "workspace-write"},
       {}},
  };
  // Each case is copied because the table is const and the Codex path is put in front of its
  // arguments, to match argv[0].
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    CodexCommand command = codex_command(c.plan, codex_path, false, std::nullopt);
    c.args.insert(c.args.begin(), codex_path);
    EXPECT_EQ(command.argv, c.args);
    EXPECT_EQ(command.env, c.env);
  }
}

TEST(CodexCommand, RemoteRelayGetsThePersonsKeyNeverTheProviders) {
  CodexHome box;
  box.env.set("DEEPSEEK_API_KEY", "sk-provider");
  box.env.set("VARNEL_RELAY_API_KEY", "person-key");
  // With remote_relay set, neither a key nor a variable name is given, and resolve settles on
  // VARNEL_RELAY_API_KEY although the provider's own variable is set too.
  auto resolved = ProviderProfile::resolve({.provider = "deepseek", .remote_relay = true});
  ASSERT_TRUE(resolved) << resolved.error().report();
  LaunchPlan plan = remote(plan_of(std::move(*resolved)), "http://relay.lan:9000/v1");
  CodexCommand command = codex_command(plan, codex_path, false, std::nullopt);
  // argv[0] is the Codex path and each setting takes two places, -c and its value. The values are
  // thus at 2 for model_provider, 4 for the name, 6 for the URL, 8 for wire_api and 10 for
  // env_key.
  EXPECT_EQ(command.argv[6], R"(model_providers.varnel.base_url="http://relay.lan:9000/v1")");
  EXPECT_EQ(command.argv[10], R"(model_providers.varnel.env_key="VARNEL_RELAY_API_KEY")");
  // Matches the whole list, so sk-provider appearing under any name would fail the test.
  EXPECT_THAT(command.env, ElementsAre(Pair("VARNEL_RELAY_API_KEY", "person-key"), Pair("OPENAI_API_KEY", "person-key")));
}

TEST(CodexCommand, MissingCodexNamesTheBinaryAndKeepsTheLookupError) {
  CodexHome box;
  // The second name contains a quote, which the message must escape. It is also an absolute path,
  // and gets the same wording as a bare name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"codex-missing", R"("codex-missing")"},
      {"/nowhere/co\"dex", R"("/nowhere/co\"dex")"},
  };
  for (const auto& [bin, quoted] : cases) {
    auto found = find_codex(bin);
    ASSERT_FALSE(found);
    // The chain runs from the outer message to its cause, so the advice comes first and the lookup
    // error stays readable behind it.
    EXPECT_THAT(found.error().chain(),
                ElementsAre("codex binary " + quoted + " not found in PATH; install Codex or set --codex-bin",
                            "cannot find binary path"));
  }
}

// ---- running Codex

TEST(CodexExec, PassesArgumentsAndEnvironmentAndReturnsTheExitStatus) {
  CodexHome box;
  box.env.set("FAKE_CODEX_EXIT", "3");
  // Names the variables the fake Codex is to record, so the rest of the environment stays out of
  // the comparison.
  box.env.set("FAKE_CODEX_SHOW_ENV", "DEEPSEEK_API_KEY,OPENAI_API_KEY,VARNEL_STATE_DIR");
  box.env.set("DEEPSEEK_API_KEY", "sk-deep");
  LaunchPlan plan = plan_of(provider("deepseek", "DEEPSEEK_API_KEY"));
  // The apostrophe and the spaces would be split or misread if the arguments passed through a
  // shell.
  plan.codex_args = {"exec", "it's a prompt"};
  plan.model = "deepseek-v4-flash";
  auto codex = find_codex("codex");
  ASSERT_TRUE(codex) << codex.error().report();
  CodexCommand command = codex_command(plan, *codex, false, std::nullopt);
  // Leaves out argv[0], the program path, because the fake records only the arguments after it.
  std::vector<std::string> sent(command.argv.begin() + 1, command.argv.end());
  auto status = exec_codex(command);
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_EQ(status->code(), 3);
  auto runs = box.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], json(sent));
  // VARNEL_STATE_DIR is not among the command's own pairs. Seeing it here shows that those pairs
  // are added to the inherited environment and do not replace it.
  EXPECT_EQ(runs[0]["env"], json({{"DEEPSEEK_API_KEY", "sk-deep"},
                                  {"OPENAI_API_KEY", "sk-deep"},
                                  {"VARNEL_STATE_DIR", box.sandbox.state.string()}}));
}

TEST(CodexExec, ASignalEndingCodexShowsInTheStatus) {
  CodexHome box;
  box.env.set("FAKE_CODEX_SIGNAL", std::to_string(SIGTERM));
  auto status = exec_codex({.argv = {box.codex().string()}});
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_EQ(status->signal(), SIGTERM);
  // A process ended by a signal has no exit code, so code() is empty and not the 143, or 128 + 15,
  // that a shell would report for SIGTERM.
  EXPECT_EQ(status->code(), std::nullopt);
}

// The terminal sends Ctrl-C to varnel and Codex alike: Codex gets the default action, varnel lives on.
TEST(CodexExec, InterruptEndsCodexButNotTheLauncher) {
  CodexHome box;
  for (int sig : {SIGINT, SIGQUIT}) {
    // A null new action makes sigaction only report the current handler, so reading it changes
    // nothing.
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    box.env.set("FAKE_CODEX_SIGNAL", std::to_string(sig));
    // Makes the fake signal its parent as well, as a terminal would. The parent is this test
    // process, so getting past exec_codex at all shows that the launcher survived.
    box.env.set("FAKE_CODEX_SIGNAL_PARENT", "1");
    auto status = exec_codex({.argv = {box.codex().string()}});
    ASSERT_TRUE(status) << status.error().report();
    // Codex ending by the signal itself shows that it did not inherit the launcher's protection
    // from it.
    EXPECT_EQ(status->signal(), sig) << status->describe();
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    // The protection must end with the run; if it stayed, later interrupts to this process would
    // be handled differently from before.
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "handler of signal " << sig << " not restored";
  }
}

TEST(CodexExec, StartFailureIsTheSystemError) {
  CodexHome box;
  // Nothing creates this file in the sandbox's bin directory, so starting it fails with ENOENT.
  // The chain has just the system's message, with no context added.
  auto missing = exec_codex({.argv = {(box.sandbox.bin / "vanished").string()}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().chain(), ElementsAre(Error::from_errno(ENOENT).message()));
}

// ---- sandbox modes and approval policies

TEST(SandboxAndApproval, TextFormsRoundTripAndNothingElseParses) {
  // Parsing the text form of a mode must give back that same mode, which ties to_string and the
  // parser to one spelling.
  for (auto mode : {SandboxMode::ReadOnly, SandboxMode::WorkspaceWrite, SandboxMode::DangerFullAccess}) {
    EXPECT_EQ(parse_sandbox_mode(to_string(mode)), mode);
  }
  for (auto policy : {ApprovalPolicy::Never, ApprovalPolicy::OnRequest, ApprovalPolicy::OnFailure,
                      ApprovalPolicy::Untrusted}) {
    EXPECT_EQ(parse_approval_policy(to_string(policy)), policy);
  }
  // Parsing is exact: case, surrounding spaces and an underscore in place of the hyphen all count.
  // The message quotes the input as typed, so a stray space can be seen.
  EXPECT_EQ(parse_sandbox_mode("Read-Only").error().message(), "unknown sandbox mode \"Read-Only\"");
  EXPECT_EQ(parse_approval_policy(" never").error().message(), "unknown approval policy \" never\"");
  EXPECT_EQ(parse_approval_policy("on_request").error().message(), "unknown approval policy \"on_request\"");
}

}  // namespace codex_test
}  // namespace varnel
