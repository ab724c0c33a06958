// Profile commands seen from outside: `varnel NAME [words]` against stand-ins for Codex and the relay,
// checking the saved file byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "net.h"
#include "process.h"
#include "provider.h"
#include "shell.h"
#include "text.h"

namespace varnel::testing {
namespace profile_test {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

/// The word after `flag`, or "" when the flag is missing.
std::string after(const std::vector<std::string>& words, const std::string& flag) {
  auto it = std::ranges::find(words, flag);
  // Both ends are checked before the read: the flag may be missing, or be the last word with
  // nothing after it. The first test must stay first, as stepping past end() is undefined. With a
  // repeated flag the first one counts.
  return it == words.end() || it + 1 == words.end() ? "" : *(it + 1);
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.add_fixture("codex", "fake_codex");
    sandbox.add_fixture("brellix", "fake_brellix");
    sandbox.set_env("FAKE_CODEX_RECORD", record.string());
    sandbox.set_env("DEEPSEEK_API_KEY", "sk-test-key");
  }

  void write_config(const std::string& text) const {
    // A test may write the config before varnel has made its folder. Opening the stream truncates,
    // so each call replaces the whole file, and binary mode keeps the bytes as given for the later
    // comparisons.
    std::filesystem::create_directories(sandbox.config.parent_path());
    std::ofstream(sandbox.config, std::ios::binary) << text;
  }
  std::string config_text() const { return slurp(sandbox.config); }
  // A pid file for `port` naming a process that has exited and been reaped; returns its pid.
  pid_t record_dead_relay(uint16_t port) const {
    auto gone = Child::spawn(SpawnSpec{.program = "/bin/true"});
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and this function
    // returns a pid. A failed spawn therefore gives 0, which the callers refuse with their own
    // ASSERT_NE.
    EXPECT_TRUE(gone);
    if (!gone) return 0;
    // Read while the child is still unreaped. Once wait() has collected it, the number no longer
    // names this process, which is the state the tests want on record.
    const pid_t pid = gone->pid();
    EXPECT_TRUE(gone->wait());
    std::filesystem::create_directories(sandbox.state);
    // Must be the same name pid_of() reads. The folder is made first because no launch has run yet
    // to create it.
    std::ofstream(sandbox.state / ("brellix-" + std::to_string(port) + ".pid")) << pid << "\n";
    return pid;
  }

  /// A profile table using the stand-in relay by path, so a real relay beside varnel is never used.
  std::string relay_profile(const std::string& name, uint16_t relay_port) const {
    // The name goes in without quotes, so it has to be a bare TOML key, such as "p" or "local".
    return "[profiles." + name + "]\nprovider = \"deepseek\"\nport = " + std::to_string(relay_port) +
           "\nrelay_bin = \"" + (sandbox.bin / "brellix").string() + "\"\n";
  }

  // The pid as text, with the line end trimmed so that it can be joined into the messages the
  // tests expect.
  std::string pid_of(uint16_t relay_port) const {
    std::string text = slurp(sandbox.state / ("brellix-" + std::to_string(relay_port) + ".pid"));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  UserHome sandbox;
  // Declared after sandbox because its initial value reads sandbox.root, and members are built in
  // order of declaration.
  std::filesystem::path record = sandbox.root / "codex-runs.jsonl";
};

TEST_F(ProfileTest, FirstLaunchOfABuiltinNameSavesItAndLaterLaunchesOnlyReadIt) {
  RunResult first = sandbox.run({"deepseek", "--no-start-relay"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The provider's default model and the fixed defaults are written out, and the first profile
  // saved also becomes the default one. Executables and Codex arguments, which were not given,
  // leave no line.
  const std::string saved =
      "default_profile = \"deepseek\"\n"
      "\n"
      "[profiles.deepseek]\n"
      "provider = \"deepseek\"\n"
      "model = \"deepseek-v4-pro\"\n"
      "port = 4444\n"
      "approval = \"never\"\n"
      "sandbox = \"workspace-write\"\n"
      "context_window = 128000\n";
  EXPECT_EQ(config_text(), saved);
  EXPECT_THAT(first.err, StartsWith("profile  saved deepseek\n"
                                    "relay     not started (--no-start-relay); expecting port 4444\n"
                                    "launching: "));
  auto launches = codex_launches(record);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(after(launches[0], "-m"), "deepseek-v4-pro");

  // Every value typed here differs from the saved one, so each can be traced to the Codex command
  // below while the file must stay as it was.
  RunResult second = sandbox.run({"deepseek", "-m", "deepseek-v4-flash", "--port", "4555", "--no-start-relay",
                                  "--context-window", "64000", "--no-sandbox"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(config_text(), saved) << "command-line values hold for one run only";
  EXPECT_THAT(second.err, Not(HasSubstr("profile  saved")));
  // The record grows with each launch, so it is read again and the newest run is at the last
  // index.
  launches = codex_launches(record);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(after(launches[1], "-m"), "deepseek-v4-flash");
  EXPECT_TRUE(contains(launches[1], "model_providers.varnel.base_url=\"http://127.0.0.1:4555/v1\""));
  // Looks for the value alone, so the test does not fix which Codex setting carries the window.
  EXPECT_TRUE(std::ranges::any_of(launches[1], [](const std::string& word) { return word.ends_with("=64000"); }))
      << "the context window of this run is announced";
  EXPECT_TRUE(contains(launches[1], "--dangerously-bypass-approvals-and-sandbox"));

  // The saved model and port 4444 are back, so the second run's overrides left nothing behind.
  RunResult bare = sandbox.run({});
  ASSERT_EQ(bare.status, 0) << bare.err;
  launches = codex_launches(record);
  ASSERT_EQ(launches.size(), 3u) << "a bare varnel launches the default profile";
  EXPECT_EQ(after(launches[2], "-m"), "deepseek-v4-pro");
  EXPECT_TRUE(contains(launches[2], "model_providers.varnel.base_url=\"http://127.0.0.1:4444/v1\""));
}

TEST_F(ProfileTest, FirstLaunchSavesTheGivenPortSandboxAndApprovalButNotTheRest) {
  // --no-sandbox is saved as the sandbox mode danger-full-access. The model and the window of 9000
  // are kept as well, but neither --ask nor the Codex argument after "--" reaches the file.
  RunResult result = sandbox.run({"kimi", "--port", "4555", "--no-sandbox", "--approval", "untrusted", "--ask",
                                  "--context-window", "9000", "--no-start-relay", "-m", "kimi-x", "--", "--search"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(config_text(),
            "default_profile = \"kimi\"\n"
            "\n"
            "[profiles.kimi]\n"
            "provider = \"kimi\"\n"
            "model = \"kimi-x\"\n"
            "port = 4555\n"
            "approval = \"untrusted\"\n"
            "sandbox = \"danger-full-access\"\n"
            "context_window = 9000\n");
  EXPECT_THAT(result.err, StartsWith("profile  saved kimi\nnote: --ask ignored because --no-sandbox bypasses approvals too\n"));
}

TEST_F(ProfileTest, FirstLaunchThatCannotSaveLaunchesNothing) {
  // A plain file where a folder is needed makes creating the config folder fail whatever the
  // user's permissions are.
  const auto blocker = sandbox.root / "not-a-folder";
  std::ofstream(blocker) << "";
  sandbox.set_env("VARNEL_CONFIG", (blocker / "config.toml").string());
  RunResult result = sandbox.run({"deepseek", "--no-start-relay"});
  EXPECT_EQ(result.status, 1);
  // Only the start is compared; the cause after it is left open.
  EXPECT_THAT(result.err, StartsWith("Error: creating config dir " + blocker.string() + "\n\nCaused by:\n    "));
  EXPECT_THAT(result.err, Not(HasSubstr("profile  saved")));
  EXPECT_TRUE(recorded_argvs(record).empty());
}

// With no terminal there is nobody to ask, so the missing model is answered with guidance and
// status 0. The profile is saved all the same, without a model line, ready for the config command
// to complete.
TEST_F(ProfileTest, CustomFirstLaunchWithoutATerminalSavesAndGuides) {
  RunResult result = sandbox.run({"custom"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "profile \"custom\" is missing a model.\nConfigure it with:\n  varnel custom config --model "
            "vendor/model\n\nRun `varnel --help` for more examples.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(config_text(),
            "default_profile = \"custom\"\n\n[profiles.custom]\nprovider = \"custom\"\nport = 4444\n"
            "approval = \"never\"\nsandbox = \"workspace-write\"\ncontext_window = 128000\n");
  EXPECT_TRUE(recorded_argvs(record).empty());
}

TEST_F(ProfileTest, CustomFirstLaunchOnATerminalAsksForTheModel) {
  // An empty line, a line of blanks, and Ctrl-D, which a terminal reads as end of input, are all
  // taken as no answer. Nothing is saved, so the next round, and the answered run below, is again
  // a first launch.
  for (const std::string answer : {"\n", "  \t \n", "\x04"}) {
    SCOPED_TRACE(debug_quote(answer));
    RunResult refused = sandbox.run_on_terminal({"custom"}, answer);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "Model: ");
    EXPECT_EQ(refused.err, "Error: model is required for first-time profile setup\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox.config));
  }

  // The blanks around the answer are trimmed before it is saved. The launch then stops at the next
  // missing setting, the upstream URL, but the model already given is in the file.
  RunResult answered = sandbox.run_on_terminal({"custom"}, "  vendor/m1 \n");
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_THAT(answered.out, StartsWith("Model: custom profile \"custom\" is missing an upstream URL.\n"));
  EXPECT_THAT(config_text(), HasSubstr("provider = \"custom\"\nmodel = \"vendor/m1\"\nport = 4444\n"));

  // A built-in name with a default model is never asked about.
  RunResult builtin = sandbox.run_on_terminal({"groq", "--print-codex-command", "--no-start-relay"}, "");
  EXPECT_EQ(builtin.status, 0) << builtin.err;
  EXPECT_THAT(builtin.out, Not(HasSubstr("Model:")));
}

TEST_F(ProfileTest, IncompleteSavedProfilesGetGuidanceNotALaunch) {
  // Every name below is awkward on purpose: the first mention is quoted, the second is as typed.
  const std::string more = "\n\nRun `varnel --help` for more examples.\n";
  struct Case {
    std::string name, table;
    std::vector<std::string> words;
    std::string guidance;
  };
  // Only the first missing setting is named, in the order provider, model, upstream, key variable.
  // In the first case the provider is just a space and a tab, which counts as missing. In the
  // second, "-m given" does not stand in for the saved model, and the key variable, missing too,
  // goes unmentioned.
  const std::vector<Case> cases = {
      {"a \"b\"", "[profiles.'a \"b\"']\nprovider = \" \\t\"\n", {},
       "profile \"a \\\"b\\\"\" is missing a provider.\nConfigure it with:\n  varnel a \"b\" config --provider "
       "deepseek --model deepseek-v4-pro" + more},
      {"c.d", "[profiles.\"c.d\"]\nprovider = \"custom\"\nupstream = \"https://u.test/v1\"\n", {"-m", "given"},
       "profile \"c.d\" is missing a model.\nConfigure it with:\n  varnel c.d config --model vendor/model" + more},
      {"é", "[profiles.\"é\"]\nprovider = \"custom\"\nmodel = \"m\"\napi_key_env = \"K\"\n", {},
       "custom profile \"é\" is missing an upstream URL.\nConfigure it with:\n  varnel é config --provider custom "
       "--upstream https://llm.example.com/v1 --api-key-env EXAMPLE_API_KEY --model vendor/model" + more},
      {"x", "[profiles.x]\nprovider = \"custom\"\nmodel = \"m\"\nupstream = \"https://u.test/v1\"\n", {},
       "custom profile \"x\" is missing an API key environment variable.\nConfigure it with:\n  varnel x config "
       "--api-key-env EXAMPLE_API_KEY --model vendor/model" + more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.table);
    std::vector<std::string> args = {c.name};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult result = sandbox.run(args);
    // Guidance is not an error: status 0, the text on standard output, and the file left byte for
    // byte as written.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.guidance);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(config_text(), c.table);
  }
  // Checked once after the loop, since the record would hold a launch from any of the cases.
  EXPECT_TRUE(recorded_argvs(record).empty());

  // A remote relay needs no upstream, and no key variable of the provider: the person's key for it.
  sandbox.set_env("VARNEL_RELAY_API_KEY", "relay-key");
  // The profile lacks both settings that stopped the last two cases, yet it launches. Its
  // relay_url has no /v1; the messages below show it added.
  write_config("[profiles.r]\nprovider = \"custom\"\nmodel = \"m\"\nrelay_url = \"http://relay.test\"\n");
  RunResult remote = sandbox.run({"r"});
  EXPECT_EQ(remote.status, 0) << remote.err;
  // Beyond this machine over plain http: the key crosses the network in the clear, and one line says so.
  EXPECT_THAT(remote.err, StartsWith("warning: the relay at http://relay.test/v1 is reached over plain http: your key "
                                     "crosses the network in the clear; use https:// unless the network is your own\n"
                                     "relay     remote http://relay.test/v1\nlaunching: "));
}

TEST_F(ProfileTest, SavedValuesMeetCommandLineValues) {
  struct Case {
    std::string table;
    std::vector<std::string> words;
    std::vector<std::string> tail;  // the last words Codex gets
  };
  const std::string head = "[profiles.p]\nprovider = \"openai\"\nmodel = \"m\"\n";
  // Most tails start with a word from before the Codex arguments. That is how the fifth case shows
  // the saved --saved is gone: --given directly follows workspace-write.
  const std::vector<Case> cases = {
      // Bad saved texts fall back to the defaults rather than blocking the launch.
      {head + "approval = \"Never\"\nsandbox = \"open\"\n", {}, {"approval_policy=\"never\"", "-s", "workspace-write"}},
      {head + "approval = \"untrusted\"\nsandbox = \"read-only\"\n", {}, {"approval_policy=\"untrusted\"", "-s", "read-only"}},
      {head + "approval = \"untrusted\"\n", {"--approval", "on-failure", "--sandbox", "read-only"},
       {"approval_policy=\"on-failure\"", "-s", "read-only"}},
      {head + "codex_args = [\"--saved\", \"one\"]\n", {}, {"workspace-write", "--saved", "one"}},
      {head + "codex_args = [\"--saved\"]\n", {"--", "--given"}, {"workspace-write", "--given"}},
      // The first word that is no option here starts the Codex arguments, options after it included.
      {head + "codex_args = [\"--saved\"]\n", {"--ask", "--foo", "--model", "x"},
       {"approval_policy=\"on-request\"", "-s", "workspace-write", "--foo", "--model", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + shell_join(c.words));
    // The record would otherwise add up over the cases, and the check for exactly one launch would
    // fail from the second on. Removing a file that is not there yet is no error.
    std::filesystem::remove(record);
    write_config(c.table);
    std::vector<std::string> args = {"p"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult result = sandbox.run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    auto launches = codex_launches(record);
    ASSERT_EQ(launches.size(), 1u);
    // Must come before the subtraction below: with fewer recorded words than the tail has, the
    // iterator would land before begin().
    ASSERT_GE(launches[0].size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(launches[0].end() - static_cast<long>(c.tail.size()), launches[0].end()),
              c.tail);
    EXPECT_EQ(config_text(), c.table);
  }
}

// Follows one port through start, status, restart and stop, with the pid file as the link: the pid
// in each message must be the one on file at that moment.
TEST_F(ProfileTest, RestartStopsTheLocalRelayThenLaunches) {
  const uint16_t port = free_port();
  write_config(relay_profile("p", port));
  ASSERT_EQ(sandbox.run({"p"}).status, 0);
  const std::string first_pid = pid_of(port);

  // The extra word has no effect on the answer.
  RunResult status = sandbox.run({"p", "status", "ignored"});
  EXPECT_EQ(status.out, "running managed pid=" + first_pid + " port=" + std::to_string(port) + "\n");

  // Words after restart belong to the launch that follows, so the model reaches Codex.
  RunResult restarted = sandbox.run({"p", "restart", "--model", "x"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  const std::string second_pid = pid_of(port);
  EXPECT_NE(second_pid, first_pid);
  // The stop reports on standard output and the new start on standard error, so the two are
  // compared separately.
  EXPECT_EQ(restarted.out, "stopped pid=" + first_pid + " port=" + std::to_string(port) + "\n");
  EXPECT_THAT(restarted.err, StartsWith("relay     started (pid=" + second_pid + ", port=" + std::to_string(port) + ")\n"));
  EXPECT_EQ(after(codex_launches(record).back(), "-m"), "x");

  RunResult stopped = sandbox.run({"p", "stop"});
  EXPECT_EQ(stopped.out, "stopped pid=" + second_pid + " port=" + std::to_string(port) + "\n");
  // The stop must really free the port, not merely forget the pid.
  EXPECT_FALSE(probe_port(port));
  EXPECT_EQ(sandbox.run({"p", "status"}).out, "not running port=" + std::to_string(port) + "\n");
}

TEST_F(ProfileTest, RestartWhoseStopFailsLaunchesNothing) {
  const uint16_t port = free_port();
  write_config(relay_profile("p", port));
  // A recorded pid of a process that has already ended, while something else holds the port: the
  // stop keeps the state rather than guess.
  const pid_t pid = record_dead_relay(port);
  ASSERT_NE(pid, 0);
  // Takes the port after the dead pid is recorded and holds it to the end of the test, so varnel
  // sees a recorded relay that is gone and a port still in use.
  varnel::testing::Listener listener(port);
  ASSERT_TRUE(listener.ok());

  RunResult result = sandbox.run({"p", "restart"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, EndsWith("Error: recorded relay pid=" + std::to_string(pid) + " is not running, yet port " +
                                   std::to_string(port) + " is in use; preserving relay state\n"));
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(recorded_argvs(record).empty());
  // The pid file still names the dead process: a stop that fails leaves the state as it found it.
  EXPECT_EQ(pid_of(port), std::to_string(pid));
}

TEST_F(ProfileTest, RestartAfterTheRelayDiedStartsANewOne) {
  const uint16_t port = free_port();
  write_config(relay_profile("p", port));
  // The same dead pid as in the test before, but with the port free. That is enough to treat the
  // relay as not running, so the restart goes on and a new pid replaces the old one.
  const pid_t pid = record_dead_relay(port);
  ASSERT_NE(pid, 0);

  RunResult result = sandbox.run({"p", "restart"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "not running port=" + std::to_string(port) + "\n");
  EXPECT_THAT(result.err, StartsWith("relay     started (pid=" + pid_of(port) + ", port=" + std::to_string(port) + ")\n"));
  EXPECT_NE(pid_of(port), std::to_string(pid));
  EXPECT_EQ(codex_launches(record).size(), 1u);
  EXPECT_TRUE(probe_port(port));
}

TEST_F(ProfileTest, RemoteRelaysAreNeverStopped) {
  // A managed relay on the port the remote URL names: only a local stop would end it.
  const uint16_t port = free_port();
  write_config(relay_profile("local", port));
  // Printing the Codex command still starts the relay, which gives the test a running one without
  // a Codex launch.
  ASSERT_EQ(sandbox.run({"local", "--print-codex-command"}).status, 0);
  const std::string pid = pid_of(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Both profiles carry the same port, so a stop that overlooked relay_url would find the managed
  // relay's pid file and end it. The local profile stays in the file for the last status check.
  write_config(relay_profile("local", port) + "\n[profiles.remote]\nprovider = \"deepseek\"\nport = " +
               std::to_string(port) + "\nrelay_url = \"" + url + "\"\n");

  const std::string line = "remote relay " + url + " (not managed)\n";
  for (const std::string word : {"stop", "status"}) {
    RunResult result = sandbox.run({"remote", word});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, line);
  }
  RunResult restarted = sandbox.run({"remote", "restart", "--print-codex-command"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_THAT(restarted.out, StartsWith(line));
  EXPECT_EQ(restarted.err, "relay     remote " + url + "/v1\n");
  // The same pid is still running after stop, status and restart were all given to the remote
  // profile.
  EXPECT_EQ(sandbox.run({"local", "status"}).out,
            "running managed pid=" + pid + " port=" + std::to_string(port) + "\n");
}

TEST_F(ProfileTest, ManagementWordsNeedASavedProfile) {
  write_config("[profiles.other]\nprovider = \"deepseek\"\n");
  for (const std::string word : {"show", "status", "stop", "restart"}) {
    // "deepseek" is the telling name: a launch would create that built-in profile, but a
    // management word only looks it up. The last name shows the quotes inside it escaped in the
    // message.
    for (const std::string name : {"deepseek", "unknown", "my \"x\""}) {
      SCOPED_TRACE(name + " " + word);
      RunResult result = sandbox.run({name, word});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "Error: profile " + debug_quote(name) + " not found\n");
    }
  }
  EXPECT_EQ(config_text(), "[profiles.other]\nprovider = \"deepseek\"\n");
  EXPECT_TRUE(recorded_argvs(record).empty());

  // A launch of a name that is neither saved nor built in gives a longer message, with the name
  // quoted first and then as typed in the suggested command.
  RunResult unknown = sandbox.run({"no such", "--model", "m"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "Error: profile \"no such\" not found; configure it with `varnel no such config ...`\n");
}

TEST_F(ProfileTest, ConfigCreatesChangesShowsAndRemovesProfiles) {
  const std::string path = sandbox.config.string();
  RunResult builtin = sandbox.run({"kimi", "config"});
  ASSERT_EQ(builtin.status, 0) << builtin.err;
  // The model is taken from the provider table, so the test follows a change of default. Unlike a
  // first launch, config writes no port, approval, sandbox or window unless given.
  const std::string kimi = "provider = \"kimi\"\nmodel = \"" + std::string(default_model("kimi").value()) + "\"\n";
  EXPECT_EQ(builtin.out, "saved profile kimi to " + path + "\n" + kimi + "\n");
  EXPECT_EQ(config_text(), "default_profile = \"kimi\"\n\n[profiles.kimi]\n" + kimi);

  // An odd name is a quoted key in the file and plain in the confirmation.
  const std::string odd = "w \"é\".1";
  // No provider is given and the name is not built in, so the profile becomes a custom one. The
  // file has its own field order: relay_bin is written before approval although it was typed after
  // it.
  RunResult custom = sandbox.run({odd, "config", "--upstream", "https://u.test/v1", "--api-key-env", "W_KEY",
                                  "--model=vendor/m", "--port", "4600", "--approval", "on-request", "--relay-bin",
                                  (sandbox.bin / "brellix").string()});
  ASSERT_EQ(custom.status, 0) << custom.err;
  const std::string odd_profile =
      "provider = \"custom\"\nmodel = \"vendor/m\"\nupstream = \"https://u.test/v1\"\napi_key_env = \"W_KEY\"\n"
      "port = 4600\nrelay_bin = \"" + (sandbox.bin / "brellix").string() + "\"\napproval = \"on-request\"\n";
  EXPECT_EQ(custom.out, "saved profile " + odd + " to " + path + "\n" + odd_profile + "\n");
  // The default stays with kimi, the first saved; a second profile does not take it over.
  const std::string both = "default_profile = \"kimi\"\n\n[profiles.kimi]\n" + kimi + "\n[profiles.\"w \\\"é\\\".1\"]\n" +
                           odd_profile;
  EXPECT_EQ(config_text(), both);

  // --show wins over the other two: the profile is printed, neither removed nor given the model
  // "other", as the unchanged file confirms.
  RunResult shown = sandbox.run({odd, "config", "--show", "--reset", "--model", "other"});
  EXPECT_EQ(shown.out, odd_profile + "\n");
  EXPECT_EQ(sandbox.run({odd, "show", "extra"}).out, odd_profile + "\n");
  EXPECT_EQ(config_text(), both);

  RunResult launched = sandbox.run({odd, "--print-codex-command"});
  EXPECT_EQ(launched.status, 0) << launched.err;
  EXPECT_THAT(launched.out, HasSubstr("'model_providers.varnel.env_key=\"W_KEY\"'"));
  // The relay's log shows that the saved upstream was passed on to it.
  EXPECT_THAT(slurp(sandbox.state / "brellix-4600.log"), HasSubstr("--upstream https://u.test/v1"));
  EXPECT_EQ(sandbox.run({odd, "stop"}).out, "stopped pid=" + pid_of(4600) + " port=4600\n");

  RunResult reset = sandbox.run({"kimi", "config", "--reset"});
  EXPECT_EQ(reset.out, "removed profile kimi from " + path + "\n");
  // Removing the default profile also removes the default_profile line, so the file does not name
  // a profile that is gone. The other profile is not promoted.
  EXPECT_EQ(config_text(), "[profiles.\"w \\\"é\\\".1\"]\n" + odd_profile);
  // Removing a profile that was never saved succeeds with the same message, so a reset can be
  // repeated.
  RunResult missing = sandbox.run({"never-saved", "config", "--reset"});
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.out, "removed profile never-saved from " + path + "\n");

  // The next profile saved becomes the default again.
  ASSERT_EQ(sandbox.run({"deepseek", "config", "--context-window", "1000"}).status, 0);
  EXPECT_THAT(config_text(), StartsWith("default_profile = \"deepseek\"\n"));
}

TEST_F(ProfileTest, ResetWithoutAFileWritesOne) {
  RunResult result = sandbox.run({"ghost", "config", "--reset"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "removed profile ghost from " + sandbox.config.string() + "\n");
  // The reset writes the file even though there was nothing to remove; the empty listing shows it
  // holds no profile.
  EXPECT_TRUE(std::filesystem::exists(sandbox.config));
  EXPECT_EQ(sandbox.run({"profiles"}).out, "");
}

TEST_F(ProfileTest, ConfigWithoutOptionsRewritesTheSavedProfile) {
  write_config(
      "mine = 1\n[profiles.ds]\nprovider = \"deepseek\"\ncolour = \"blue\"\n[profiles.ds.nested]\nx = 1\n");
  RunResult result = sandbox.run({"ds", "config"});
  ASSERT_EQ(result.status, 0) << result.err;
  // config writes back only what it knows: the top-level key, "colour" and the nested table are
  // gone. The provider's default model is filled in, and the profile becomes the default as none
  // was set.
  EXPECT_EQ(config_text(),
            "default_profile = \"ds\"\n\n[profiles.ds]\nprovider = \"deepseek\"\nmodel = \"deepseek-v4-pro\"\n");
}

TEST_F(ProfileTest, UnknownKeysInTheFileDoNotStopALaunch) {
  // Much the same stray keys as in the test before, but a launch only reads: the default model is
  // used for the run and the file keeps every byte.
  const std::string text =
      "mine = [1, 2]\ndefault_profile = \"ds\"\n[profiles.ds]\nprovider = \"deepseek\"\ncolour = \"blue\"\n"
      "port = 4444\n[extra]\nkey = true\n";
  write_config(text);
  RunResult launched = sandbox.run({"ds", "--no-start-relay"});
  ASSERT_EQ(launched.status, 0) << launched.err;
  // at() throws when no launch was recorded, so the test fails there instead of reading past the
  // end.
  EXPECT_EQ(after(codex_launches(record).at(0), "-m"), "deepseek-v4-pro");
  EXPECT_EQ(config_text(), text);
}

TEST_F(ProfileTest, WordsThatDoNotParseChangeNothing) {
  const std::string text = "[profiles.p]\nprovider = \"openai\"\nmodel = \"m\"\n";
  write_config(text);
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the parser's own message
  };
  // Ports are tried on both sides of the range, 0 and 65536, and the window with a negative
  // number. Settings a launch does not take are refused even behind --search, which would
  // otherwise start the Codex arguments. The deepseek and kimi cases name profiles not yet saved,
  // so they show that parsing comes before saving.
  const std::vector<Case> cases = {
      {{"p", "--port", "65536"}, "65536"},
      {{"p", "--approval", "sometimes"}, "unknown approval policy \"sometimes\""},
      {{"p", "--sandbox", "Read-Only"}, "unknown sandbox mode \"Read-Only\""},
      {{"p", "--ask", "--ask"}, "--ask"},
      {{"p", "--model"}, "--model"},
      {{"p", "--help"}, "Usage: p"},
      {{"p", "--context-window", "-1"}, "--context-window"},
      {{"p", "config", "stray"}, "stray"},
      {{"p", "config", "--port", "x"}, "--port"},
      {{"p", "config", "--help"}, "Usage: config"},
      {{"deepseek", "--port", "70000"}, "70000"},
      {{"p", "--port", "0"}, "0 is not in 1..=65535"},
      {{"p", "--upstream", "http://127.0.0.1:9/v1", "--print-codex-command"},
       "--upstream is a setting the profile keeps, not one a launch takes; save it with `varnel p config --upstream "
       "UPSTREAM`"},
      {{"p", "--search", "--api-key-env=K"}, "--api-key-env is a setting the profile keeps"},
      {{"kimi", "config", "--model", "k", "--model", "k2"}, "--model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shell_join(c.args));
    RunResult result = sandbox.run(c.args);
    // This holds for the --help cases too: the usage text arrives as an error on standard error,
    // with status 1.
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("Error: "));
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(config_text(), text);
  }
  EXPECT_TRUE(recorded_argvs(record).empty());
}

}  // namespace profile_test
}  // namespace varnel::testing
