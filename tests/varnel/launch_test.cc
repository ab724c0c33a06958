// The launch sequence seen from outside: `varnel run` against stand-ins for Codex and the relay, and
// once against the real Codex talking to a stand-in Responses endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "net.h"
#include "process.h"
#include "shell.h"

namespace varnel::testing {
namespace launch_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared with a whole recorded argv, so one more or one fewer word in varnel's catalog query
// fails every test that uses it.
const std::vector<std::string> kCatalogQuery = {"debug", "models", "--bundled"};

// gtest builds a new fixture object for each TEST_F, so sandbox, port and record are not shared
// between tests. Within one test they are, and the loops below either remove the record between
// cases or count over all of them.
class LaunchTest : public ::testing::Test {
 protected:
  // Both keys are set here so that a launch gets past the key check by default. Tests about
  // missing keys unset them or build a UserHome of their own.
  void SetUp() override {
    sandbox.add_fixture("codex", "fake_codex");
    sandbox.add_fixture("brellix", "fake_brellix");
    sandbox.set_env("FAKE_CODEX_RECORD", record.string());
    sandbox.set_env("DEEPSEEK_API_KEY", "sk-test-key");
    sandbox.set_env("VARNEL_RELAY_API_KEY", "relay-test-key");
  }

  /// `varnel run` for deepseek on the test's port, with the stand-in relay named by path so that a
  /// real relay built beside varnel is never picked up.
  RunResult run(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"run", "--provider", "deepseek", "--port", std::to_string(port),
                                     "--relay-bin", (sandbox.bin / "brellix").string()};
    // The caller's words go last, so a "--" among them ends varnel's own options and what follows
    // it is left for Codex.
    args.insert(args.end(), words.begin(), words.end());
    return sandbox.run(args);
  }

  // The trailing newline and spaces are cut because the pid is pasted into the middle of expected
  // messages such as "(pid=123, port=5000)".
  std::string relay_pid() const {
    std::string text = slurp(sandbox.state / ("brellix-" + std::to_string(port) + ".pid"));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // Provider and port are both part of the name: for port 5000 it is models-deepseek-5000.json in
  // the state folder.
  std::filesystem::path catalog() const {
    return sandbox.state / ("models-deepseek-" + std::to_string(port) + ".json");
  }

  /// The line varnel announces for a Codex started with `argv` (the stand-in's arguments).
  std::string launching_line(const std::vector<std::string>& argv) const {
    std::vector<std::string> words = {(sandbox.bin / "codex").string()};
    words.insert(words.end(), argv.begin(), argv.end());
    return "launching: " + shell_join(words) + "\n";
  }

  UserHome sandbox;
  uint16_t port = free_port();
  // Must stay below sandbox: members are initialised in the order they are declared, and this one
  // reads sandbox.root.
  std::filesystem::path record = sandbox.root / "codex-runs.jsonl";
};

// Two identical launches share one sandbox. The first has to start the relay, query the catalog
// and run Codex; the second has to find the relay through what the first one left behind.
TEST_F(LaunchTest, StartsTheRelayWritesTheCatalogThenRunsCodexAndReusesTheRelayNextTime) {
  RunResult first = run({"--model", "deepseek-v4-pro"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string pid = relay_pid();
  auto argvs = recorded_argvs(record);
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[0], kCatalogQuery);
  EXPECT_TRUE(contains(argvs[1], "model_providers.varnel.base_url=\"http://127.0.0.1:" + std::to_string(port) + "/v1\""));
  EXPECT_TRUE(contains(argvs[1], "model_catalog_json=\"" + catalog().string() + "\""));
  EXPECT_TRUE(std::filesystem::is_regular_file(catalog()));
  // Compares all of stderr, which fixes the order (relay line, then launching line) and rules out
  // any further message.
  EXPECT_EQ(first.err, "relay     started (pid=" + pid + ", port=" + std::to_string(port) + ")\n" +
                           launching_line(argvs[1]));
  EXPECT_EQ(first.out, "");
  // varnel has already exited here, so a port that still answers shows that the relay does not
  // depend on its parent.
  EXPECT_TRUE(probe_port(port)) << "the relay outlives the launch";

  RunResult second = run({"--model", "deepseek-v4-pro"});
  ASSERT_EQ(second.status, 0) << second.err;
  // A prefix is enough: the same pid in the "already running" line is what proves the reuse, and
  // the launch arguments were checked above.
  EXPECT_THAT(second.err, ::testing::StartsWith("relay     already running (pid=" + pid + ", port=" +
                                                std::to_string(port) + ")\nlaunching: "));
  EXPECT_EQ(relay_pid(), pid);
}

// Walks through the ways a launch can relate to a relay and checks that stderr holds one line
// about it, followed by the launching line and nothing else.
TEST_F(LaunchTest, WritesOneRelayLinePerKindOfLaunch) {
  // Holds the port for the whole test. Something listens there but no pid file names it, which is
  // what makes varnel call the relay external in the first case.
  Listener external(port);
  ASSERT_TRUE(external.ok());
  const std::string p = std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    std::string relay_line;
    // Whether the launch's own argv must carry model_catalog_json. Whether the query itself ran is
    // not checked per case, since a kept template can make it unnecessary.
    bool catalog_query;
  };
  const std::vector<Case> cases = {
      {{"run", "--provider", "deepseek", "--port", p}, "relay     already running (external, port=" + p + ")\n", true},
      {{"run", "--provider", "deepseek", "--port", p, "--relay-url", " http://127.0.0.1:" + p + "// "},
       "relay     remote http://127.0.0.1:" + p + "/v1\n", true},
      {{"run", "--provider", "deepseek", "--relay-url", "https://relay.test/api", "--no-start-relay"},
       "relay     remote https://relay.test/api/v1\n", true},
      {{"run", "--provider", "deepseek", "--no-start-relay"},
       "relay     not started (--no-start-relay); expecting port 4444\n", true},
      {{"run", "--provider", "openai"}, "relay     not needed for provider=openai\n", false},
      {{"run", "--provider", "openai", "--relay-url", "http://127.0.0.1:" + p},
       "relay     remote http://127.0.0.1:" + p + "/v1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shell_join(c.args));
    std::filesystem::remove(record);
    RunResult result = sandbox.run(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    // Codex is asked for its catalog once; later launches take the template the first one kept.
    auto argvs = recorded_argvs(record);
    ASSERT_FALSE(argvs.empty());
    // Everything before the last entry must be a catalog query. With a single entry the loop
    // checks nothing, which is right for a launch that needed no query.
    for (size_t i = 0; i + 1 < argvs.size(); ++i) EXPECT_EQ(argvs[i], kCatalogQuery);
    bool has_catalog = std::ranges::any_of(argvs.back(), [](const std::string& w) { return w.starts_with("model_catalog_json="); });
    EXPECT_EQ(has_catalog, c.catalog_query);
    EXPECT_EQ(result.err, c.relay_line + launching_line(argvs.back()));
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.state / ("brellix-" + p + ".pid"))) << "an external relay is not recorded";
}

// Printing replaces only the last step. The relay and the catalog must be there already, because
// the printed command refers to both and may be run later by hand.
TEST_F(LaunchTest, PrintingTheCommandStillEnsuresTheRelayAndWritesTheCatalog) {
  RunResult result = run({"--model", "deepseek-v4-pro", "--print-codex-command", "--", "--search"});
  ASSERT_EQ(result.status, 0) << result.err;
  // No launching line follows here: the command goes to stdout, so stdout can be used as a command
  // on its own.
  EXPECT_EQ(result.err, "relay     started (pid=" + relay_pid() + ", port=" + std::to_string(port) + ")\n");
  EXPECT_TRUE(probe_port(port));
  EXPECT_TRUE(std::filesystem::is_regular_file(catalog()));
  auto argvs = recorded_argvs(record);
  ASSERT_THAT(argvs, ElementsAre(kCatalogQuery)) << "Codex itself is not started";
  EXPECT_THAT(result.out, HasSubstr(" -m deepseek-v4-pro "));
  // The value contains double quotes, so the printed word is wrapped in single quotes. A shell
  // then hands Codex the quotes intact.
  EXPECT_THAT(result.out, HasSubstr("'model_catalog_json=\"" + catalog().string() + "\"'"));
  // What the person wrote after "--" comes last, after all the arguments varnel adds.
  EXPECT_THAT(result.out, ::testing::EndsWith(" --search\n"));
}

TEST_F(LaunchTest, AskAndNoSandboxSettleApprovalAndSandbox) {
  struct Case {
    std::vector<std::string> flags;
    // Expected at the very start of stderr; empty when varnel should have nothing to remark.
    std::string note;
    std::vector<std::string> present, absent;
  };
  // The cases give the precedence: --no-sandbox beats --ask and says so, --ask beats an explicit
  // --approval (untrusted becomes on-request), and --approval alone leaves the sandbox at
  // workspace-write.
  const std::vector<Case> cases = {
      {{"--no-sandbox", "--ask"},
       "note: --ask ignored because --no-sandbox bypasses approvals too\n",
       {"--dangerously-bypass-approvals-and-sandbox"},
       {"-s", "approval_policy=\"never\"", "approval_policy=\"on-request\""}},
      {{"--ask", "--approval", "untrusted", "--sandbox", "read-only"},
       "",
       {"approval_policy=\"on-request\"", "read-only"},
       {"approval_policy=\"untrusted\"", "--dangerously-bypass-approvals-and-sandbox"}},
      {{"--approval", "on-failure"}, "", {"approval_policy=\"on-failure\"", "workspace-write"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shell_join(c.flags));
    std::filesystem::remove(record);
    std::vector<std::string> args = {"run", "--provider", "openai"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult result = sandbox.run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.substr(0, c.note.size()), c.note);
    // The relay line must start right where the note ends. For an empty note that is position 0,
    // so an unexpected note fails here although the comparison above passes.
    EXPECT_THAT(result.err.substr(c.note.size()), ::testing::StartsWith("relay     not needed"));
    auto argvs = recorded_argvs(record);
    // The openai provider asks for no catalog, so the launch is the only run recorded.
    ASSERT_EQ(argvs.size(), 1u);
    for (const auto& word : c.present) EXPECT_TRUE(contains(argvs[0], word)) << word;
    for (const auto& word : c.absent) EXPECT_FALSE(contains(argvs[0], word)) << word;
  }
}

// An exit status passes through unchanged, up to 255, while a Codex ended by a signal becomes 1,
// whichever signal it was.
TEST_F(LaunchTest, PassesCodexExitStatusOn) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"FAKE_CODEX_EXIT", "3"}}, 3},
      {{{"FAKE_CODEX_EXIT", "255"}}, 255},
      {{{"FAKE_CODEX_SIGNAL", "9"}}, 1},
      {{{"FAKE_CODEX_SIGNAL", "15"}}, 1},
      // Ctrl-C reaches the whole foreground group: Codex ends, varnel stays to report it.
      {{{"FAKE_CODEX_SIGNAL", "2"}, {"FAKE_CODEX_SIGNAL_PARENT", "1"}}, 1},
  };
  for (const auto& c : cases) {
    // A sandbox per case, because set_env has a lasting effect: the signal or exit status of one
    // case would otherwise still be set in the next.
    UserHome run_sandbox;
    run_sandbox.add_fixture("codex", "fake_codex");
    std::string trace;
    for (const auto& [name, value] : c.env) {
      run_sandbox.set_env(name, value);
      trace += name + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    RunResult result = run_sandbox.run({"run", "--provider", "openai"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    // A Codex that ends badly is not an error of varnel's own, so the status is the only sign of
    // it.
    EXPECT_THAT(result.err, Not(HasSubstr("Error")));
  }
}

// The key is checked first. For a profile command the refusal still leaves the profile saved, so
// the second half of the loop sets the key and expects the same command to work.
TEST_F(LaunchTest, MissingKeyStopsTheLaunchBeforeTheRelayAndCodex) {
  const std::string p = std::to_string(port);
  const std::string relay = (sandbox.bin / "brellix").string();
  // A profile keeps its key variable in the config, so its messages point to the config command,
  // where `run` points to its own flag.
  const std::string config_way_out = "(or name another variable: varnel deepseek config --api-key-env NAME)";
  struct Case {
    std::string name;
    // Absent and empty are kept apart because the messages differ: "is not set" for the one, "is
    // empty" for the other.
    std::optional<std::string> key;  ///< DEEPSEEK_API_KEY; unset when absent
    bool saved;                      ///< a saved profile rather than the first use
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"run, unset", std::nullopt, false, {"run", "--provider", "deepseek", "--port", p, "--relay-bin", relay},
       "Error: DEEPSEEK_API_KEY is not set; export DEEPSEEK_API_KEY=… (or name another variable: --api-key-env "
       "NAME)\n"},
      {"run, empty", "", false, {"run", "--provider", "deepseek", "--port", p, "--relay-bin", relay},
       "Error: DEEPSEEK_API_KEY is empty; export DEEPSEEK_API_KEY=… (or name another variable: --api-key-env "
       "NAME)\n"},
      {"first use, unset", std::nullopt, false, {"deepseek", "--port", p},
       "Error: DEEPSEEK_API_KEY is not set; export DEEPSEEK_API_KEY=… " + config_way_out + "\n"},
      {"first use, empty", "", false, {"deepseek", "--port", p},
       "Error: DEEPSEEK_API_KEY is empty; export DEEPSEEK_API_KEY=… " + config_way_out + "\n"},
      {"saved, unset", std::nullopt, true, {"deepseek"},
       "Error: DEEPSEEK_API_KEY is not set; export DEEPSEEK_API_KEY=… " + config_way_out + "\n"},
      {"saved, empty", "", true, {"deepseek"},
       "Error: DEEPSEEK_API_KEY is empty; export DEEPSEEK_API_KEY=… " + config_way_out + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    user.add_fixture("codex", "fake_codex");
    user.add_fixture("brellix", "fake_brellix");
    const auto runs = user.root / "codex-runs.jsonl";
    user.set_env("FAKE_CODEX_RECORD", runs.string());
    if (c.key) user.set_env("DEEPSEEK_API_KEY", *c.key);
    if (c.saved) {
      std::filesystem::create_directories(user.config.parent_path());
      // The stream is a temporary, closed at the end of this statement, so the whole profile is on
      // disk before varnel reads it.
      std::ofstream(user.config) << "[profiles.deepseek]\nprovider = \"deepseek\"\nport = " << p
                                 << "\nrelay_bin = \"" << relay << "\"\n";
    }
    RunResult refused = user.run(c.args);
    EXPECT_EQ(refused.status, 1);
    // On first use the profile is saved, and announced, before the key is checked. A `run` saves
    // none, and a saved profile is not announced again.
    EXPECT_EQ(refused.err, (c.args[0] == "deepseek" && !c.saved ? "profile  saved deepseek\n" : "") + c.error);
    // Looks at launches of Codex apart from catalog queries; further down, one deepseek launch has
    // to count as exactly one.
    EXPECT_TRUE(codex_launches(runs).empty());
    EXPECT_FALSE(std::filesystem::exists(user.state / ("brellix-" + p + ".pid")));
    EXPECT_FALSE(probe_port(port)) << "no relay listens";
    if (c.args[0] != "deepseek") continue;
    // The profile was saved all the same, so the launch after the export just works.
    EXPECT_THAT(slurp(user.config), HasSubstr("[profiles.deepseek]"));
    user.set_env("DEEPSEEK_API_KEY", "sk-test-key");
    ASSERT_EQ(user.run({"deepseek", "config", "--relay-bin", relay}).status, 0);
    RunResult next = user.run({"deepseek", "--port", p});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(codex_launches(runs).size(), 1u);
    // The relay outlives its launch and every case uses the same port. Left running, it would make
    // the next case's "no relay listens" check fail.
    user.run({"relay", "stop", "--port", p});
  }
}

// A remote relay takes the person's key: from the variable --api-key-env (or the profile's api_key_env)
// names, else VARNEL_RELAY_API_KEY; never the provider's key, which stays on this machine. Codex gets
// the key under the variable it is told to read, and the trust settings as they were.
TEST_F(LaunchTest, RemoteRelayTakesThePersonsKeyAndChecksItBeforeCodexOpens) {
  const std::string url = "https://relay.test/v1";
  const std::string shown = "ALICE_KEY,VARNEL_RELAY_API_KEY,OPENAI_API_KEY,SSL_CERT_FILE,CODEX_CA_CERTIFICATE";
  // NamedButUnset tells varnel a variable that has no value. It must be refused under that name,
  // with no silent fall back to VARNEL_RELAY_API_KEY.
  enum class Key { Named, RelayVariable, NamedButUnset, Neither };
  struct Case {
    std::string name;
    bool profile;  ///< the URL (and any key variable) from a saved profile rather than the command line
    Key key;
    std::string env_key;  ///< the variable Codex is told to read; empty when the launch is refused
    std::string error;
  };
  const std::string run_way_out = "(or name another variable: --api-key-env NAME)";
  const std::string profile_way_out = "(or name another variable: varnel team config --api-key-env NAME)";
  const std::vector<Case> cases = {
      {"given url, --api-key-env", false, Key::Named, "ALICE_KEY", ""},
      {"given url, VARNEL_RELAY_API_KEY", false, Key::RelayVariable, "VARNEL_RELAY_API_KEY", ""},
      {"given url, named but unset", false, Key::NamedButUnset, "",
       "Error: ALICE_KEY is not set; export ALICE_KEY=… " + run_way_out + "\n"},
      {"given url, neither", false, Key::Neither, "",
       "Error: VARNEL_RELAY_API_KEY is not set; export VARNEL_RELAY_API_KEY=… " + run_way_out + "\n"},
      {"profile url, api_key_env", true, Key::Named, "ALICE_KEY", ""},
      {"profile url, VARNEL_RELAY_API_KEY", true, Key::RelayVariable, "VARNEL_RELAY_API_KEY", ""},
      {"profile url, named but unset", true, Key::NamedButUnset, "",
       "Error: ALICE_KEY is not set; export ALICE_KEY=… " + profile_way_out + "\n"},
      {"profile url, neither", true, Key::Neither, "",
       "Error: VARNEL_RELAY_API_KEY is not set; export VARNEL_RELAY_API_KEY=… " + profile_way_out + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    user.add_fixture("codex", "fake_codex");
    const auto runs = user.root / "codex-runs.jsonl";
    user.set_env("FAKE_CODEX_RECORD", runs.string());
    user.set_env("FAKE_CODEX_SHOW_ENV", shown);
    // A value found nowhere else, so that the search through argv below can tell whether the
    // provider's key slipped into the launch.
    user.set_env("DEEPSEEK_API_KEY", "sk-provider-stays-here");
    user.set_env("SSL_CERT_FILE", "/etc/team/ca.pem");
    user.set_env("CODEX_CA_CERTIFICATE", "/etc/team/ca.pem");
    // These three start out unset, so a case has only the relay key it sets itself and the
    // refusals do not depend on the environment of the test run.
    user.unset_env("OPENAI_API_KEY");
    user.unset_env("VARNEL_RELAY_API_KEY");
    user.unset_env("ALICE_KEY");
    const bool named = c.key == Key::Named || c.key == Key::NamedButUnset;
    if (c.key == Key::Named) user.set_env("ALICE_KEY", "alice-relay-key");
    if (c.key == Key::RelayVariable) user.set_env("VARNEL_RELAY_API_KEY", "relay-key-of-someone");
    std::vector<std::string> args;
    if (c.profile) {
      std::filesystem::create_directories(user.config.parent_path());
      std::ofstream(user.config) << "[profiles.team]\nprovider = \"deepseek\"\nrelay_url = \"" << url << "\"\n"
                                 << (named ? "api_key_env = \"ALICE_KEY\"\n" : "");
      args = {"team"};
    } else {
      args = {"run", "--provider", "deepseek", "--relay-url", url};
      if (named) args.insert(args.end(), {"--api-key-env", "ALICE_KEY"});
    }
    RunResult result = user.run(args);
    if (c.env_key.empty()) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, c.error);
      // The record file itself must be missing, which is stricter than having no launch: not even
      // the catalog query may have run.
      EXPECT_FALSE(std::filesystem::exists(runs)) << "Codex never opened";
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    // The launch is the last run recorded; the catalog query comes before it.
    std::ifstream in(runs);
    std::string line;
    for (std::string next; std::getline(in, next);) line = next;
    ASSERT_FALSE(line.empty());
    auto run = nlohmann::json::parse(line);
    const std::string key = c.key == Key::Named ? "alice-relay-key" : "relay-key-of-someone";
    const auto argv = run["argv"].get<std::vector<std::string>>();
    // The raw literal ends with the opening quote of the value, so the word looked for is
    // model_providers.varnel.env_key="ALICE_KEY", quotes included.
    EXPECT_THAT(argv, ::testing::Contains(R"(model_providers.varnel.env_key=")" + c.env_key + "\""));
    // The URL already ends in /v1 and must come through as it is, without a second /v1.
    EXPECT_THAT(argv, ::testing::Contains(R"(model_providers.varnel.base_url=")" + url + "\""));
    EXPECT_EQ(run["env"][c.env_key], key);
    // This variable was unset above, so its value can only come from varnel, which hands over the
    // relay key under this name too.
    EXPECT_EQ(run["env"]["OPENAI_API_KEY"], key);
    EXPECT_EQ(run["env"]["SSL_CERT_FILE"], "/etc/team/ca.pem");
    EXPECT_EQ(run["env"]["CODEX_CA_CERTIFICATE"], "/etc/team/ca.pem");
    for (const auto& word : argv) {
      EXPECT_THAT(word, Not(HasSubstr("sk-provider-stays-here")));
      // varnel prints the launch arguments on its launching line, so a key among them would show
      // up on the terminal.
      EXPECT_THAT(word, Not(HasSubstr(key))) << "the key goes through the environment only";
    }
  }
}

// The counterpart of the missing-key test: without any key these commands must still succeed, from
// a printed command to a profile on its first use.
TEST_F(LaunchTest, LaunchesThatStartNoRelayNeedNoKey) {
  sandbox.unset_env("DEEPSEEK_API_KEY");
  sandbox.unset_env("OPENAI_API_KEY");
  const std::string p = std::to_string(port);
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--provider", "deepseek", "--port", p, "--relay-bin", (sandbox.bin / "brellix").string(),
       "--print-codex-command"},
      {"run", "--provider", "deepseek", "--port", p, "--no-start-relay"},
      {"deepseek", "--no-start-relay"},
      {"run", "--provider", "openai"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(shell_join(args));
    RunResult result = sandbox.run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("Error")));
  }
  // The record is not removed between cases here, so it adds up: four cases, one of which only
  // prints, make three launches.
  EXPECT_EQ(codex_launches(record).size(), cases.size() - 1) << "all but the printed command start Codex";
}

TEST_F(LaunchTest, CodexThatTakesNoDaemonGetsItAheadOfTheUsersArguments) {
  for (std::string help : {"no-daemon", ""}) {
    SCOPED_TRACE("FAKE_CODEX_HELP=" + help);
    UserHome user;
    user.add_fixture("codex", "fake_codex");
    const auto runs = user.root / "codex-runs.jsonl";
    user.set_env("FAKE_CODEX_RECORD", runs.string());
    user.set_env("FAKE_CODEX_HELP", help);
    const std::string codex = (user.bin / "codex").string();
    const std::string lead = help.empty() ? codex + " -c " : codex + " --no-daemon -c ";

    RunResult printed = user.run({"run", "--provider", "openai", "--print-codex-command"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_THAT(printed.out, ::testing::StartsWith(lead));
    RunResult ran = user.run({"run", "--provider", "openai", "--", "exec", "hello"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto launches = codex_launches(runs);
    // The printed command ran before this and must not count, so one launch is left from the two
    // calls.
    ASSERT_EQ(launches.size(), 1u);
    // Compares two truths, so it fails both when the flag is missing and when it is given to a
    // Codex that does not take it.
    EXPECT_EQ(launches[0].front() == "--no-daemon", !help.empty());
    // Guards the next line, where end() - 2 would be undefined for a shorter argv.
    ASSERT_GE(launches[0].size(), 2u);
    EXPECT_THAT(std::vector(launches[0].end() - 2, launches[0].end()), ElementsAre("exec", "hello"));
    EXPECT_THAT(ran.err, HasSubstr("launching: " + lead));
  }
}

// The flags are settled before the URL is checked, hence the note ahead of the error. Nothing may
// be left behind: no run of Codex, not even the catalog query, and no catalog file.
TEST_F(LaunchTest, InvalidRelayUrlStopsBeforeAnythingHappens) {
  RunResult result = run({"--relay-url", "ftp://relay.test", "--no-sandbox", "--ask"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "note: --ask ignored because --no-sandbox bypasses approvals too\n"
            "Error: relay URL must start with http:// or https://\n");
  EXPECT_TRUE(recorded_argvs(record).empty());
  EXPECT_FALSE(std::filesystem::exists(catalog()));
}

TEST_F(LaunchTest, FailedRelayStartStopsTheLaunch) {
  sandbox.set_env("FAKE_BRELLIX_MODE", "exit:4");
  RunResult result = run({});
  EXPECT_EQ(result.status, 1);
  // The log is named after the port like the pid file, and the error has to give its full path.
  const std::string log = (sandbox.state / ("brellix-" + std::to_string(port) + ".log")).string();
  EXPECT_EQ(result.err, "Error: brellix exited immediately with exit status: 4; check " + log + "\n");
  // The catalog query starts beside the relay and is ended with the launch; Codex itself never runs.
  for (const auto& argv : recorded_argvs(record)) EXPECT_EQ(argv, kCatalogQuery);
  EXPECT_FALSE(std::filesystem::exists(catalog()));
}

// The catalog is optional: the warning stands between the relay line and the launching line, and
// the launch goes on with status 0.
TEST_F(LaunchTest, CatalogFailureOnlyWarns) {
  sandbox.set_env("FAKE_CODEX_CATALOG", "fail:5");
  RunResult result = run({"--model", "deepseek-v4-pro"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto argvs = recorded_argvs(record);
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(result.err, "relay     started (pid=" + relay_pid() + ", port=" + std::to_string(port) + ")\n" +
                            "model catalog unavailable: codex debug models --bundled exited with exit status: 5\n" +
                            launching_line(argvs[1]));
  // With no catalog written, an argument naming one would point Codex at a file that is not there.
  for (const auto& word : argvs[1]) EXPECT_THAT(word, Not(HasSubstr("model_catalog_json")));
}

// The missing binary shows twice: first as a catalog warning, which does not stop the launch, then
// as the error that does. The relay is already up by then.
TEST_F(LaunchTest, MissingCodexFailsAfterTheRelayStarted) {
  RunResult result = run({"--codex-bin", "no-such-codex"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, ::testing::StartsWith("relay     started (pid=" + relay_pid() + ", port=" +
                                                std::to_string(port) + ")\nmodel catalog unavailable: "
                                                "reading bundled model catalog from \"no-such-codex\"\n"
                                                "Error: codex binary \"no-such-codex\" not found in PATH; "
                                                "install Codex or set --codex-bin\n"));
  EXPECT_TRUE(probe_port(port)) << "the relay stays";
}

TEST_F(LaunchTest, CodexThatCannotStartIsAnError) {
  // Executable, but neither a program nor a script the kernel can start.
  const auto broken = sandbox.root / "broken-codex";
  std::ofstream(broken) << "not a program\n";
  // The execute permission gets the file past the search for a binary, so the failure comes from
  // the attempt to start it.
  std::filesystem::permissions(broken, std::filesystem::perms::owner_all);
  RunResult result = sandbox.run({"run", "--provider", "openai", "--codex-bin", broken.string()});
  EXPECT_EQ(result.status, 1);
  // The launching line is printed before the start is attempted, so it appears even though Codex
  // never runs.
  EXPECT_THAT(result.err, HasSubstr("launching: " + broken.string() + " -c"));
  // The text is taken from strerror because its wording differs between C libraries.
  EXPECT_THAT(result.err, HasSubstr("\nError: " + std::string(std::strerror(ENOEXEC))));
  EXPECT_EQ(result.err.back(), '\n');
}

// The real Codex, told by varnel where its provider listens, gets an answer from the stand-in endpoint.
class LaunchRealCodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REAL_CODEX();
    codex = real_codex().path;
    // Codex gets a home of its own inside the test cache (.../codex-VERSION/node_modules/.bin/codex), away
    // from /tmp, where the sandbox lives.
    std::string pattern =
        (std::filesystem::path(codex).parent_path() / "../../../home-XXXXXX").lexically_normal().string();
    // mkdtemp replaces the six X's in place, so the buffer must be writable and holds the real
    // path afterwards. The three ".." climb from .bin over node_modules and codex-VERSION, which
    // puts the home beside codex-VERSION in the cache.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    codex_home = pattern;
    std::filesystem::create_directories(codex_home / ".codex");
    // Both variables point into the new home, so Codex does not use the sandbox's home or the
    // person's own settings.
    sandbox.set_env("HOME", codex_home.string());
    sandbox.set_env("CODEX_HOME", (codex_home / ".codex").string());
    sandbox.set_env("DEEPSEEK_API_KEY", "sk-test-key");
    // The endpoint takes the very port varnel is told to use, so with --no-start-relay Codex talks
    // to it as if it were the relay.
    SpawnSpec job{.program = (std::filesystem::path(VARNEL_FIXTURE_DIR) / "fake_responses").string(),
                   .args = {std::to_string(port), (sandbox.root / "requests.log").string(), kAnswer}};
    auto started = Child::spawn(job);
    ASSERT_TRUE(started) << started.error().message();
    endpoint.emplace(std::move(*started));
    // The spawn returns before the endpoint listens. Up to 100 tries 20 ms apart give it about two
    // seconds, and the loop ends as soon as the port answers.
    for (int i = 0; i < 100 && !probe_port(port); ++i) ::usleep(20000);
    ASSERT_TRUE(probe_port(port));
  }

  void TearDown() override {
    endpoint.reset();  // killed and reaped
    // gtest calls TearDown even when SetUp skipped or failed early, and then codex_home may still
    // be empty.
    if (!codex_home.empty()) std::filesystem::remove_all(codex_home);
  }

  static constexpr const char* kAnswer = "stand-in says hello";
  UserHome sandbox;
  uint16_t port = free_port();
  std::string codex;
  std::filesystem::path codex_home;
  // Optional because the process exists only once SetUp has spawned it, and so that TearDown can
  // end it with reset().
  std::optional<Child> endpoint;
};

// Covers the full path: the answer on stdout shows that Codex's output gets through varnel, and
// the request log shows that the chosen model reached the endpoint.
TEST_F(LaunchRealCodexTest, ExplicitRunGetsTheEndpointsAnswer) {
  RunResult result = sandbox.run({"run", "--provider", "deepseek", "--model", "deepseek-v4-pro", "--port",
                                  std::to_string(port), "--no-start-relay", "--codex-bin", codex, "--", "exec",
                                  "--skip-git-repo-check", "Say hello."});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr(kAnswer));
  EXPECT_THAT(result.err, Not(HasSubstr("model catalog unavailable")));
  EXPECT_THAT(result.err, HasSubstr("launching: " + codex + " --no-daemon -c "));
  EXPECT_THAT(slurp(sandbox.root / "requests.log"), HasSubstr("deepseek-v4-pro"));
}

TEST_F(LaunchRealCodexTest, SavedProfileGetsTheEndpointsAnswer) {
  RunResult saved = sandbox.run({"ds", "config", "--provider", "deepseek", "--port", std::to_string(port),
                                 "--codex-bin", codex, "--sandbox", "read-only"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  // Provider, port, codex binary and sandbox are not repeated, so they have to come from the saved
  // profile. The words from exec on reach Codex without a "--" in front.
  RunResult result = sandbox.run({"ds", "--no-start-relay", "exec", "--skip-git-repo-check", "Say hello."});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr(kAnswer));
  // Neither command named a model, so this one is what varnel picks by itself for a deepseek
  // profile.
  EXPECT_THAT(slurp(sandbox.root / "requests.log"), HasSubstr("deepseek-v4-pro"));
}

}  // namespace launch_test
}  // namespace varnel::testing
