// `varnel doctor` as a user runs it: the real relay built beside varnel, a scripted Chat Completions
// upstream behind it, and a stand-in Codex that answers --version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "fake_upstream.h"
#include "files.h"
#include "harness.h"
#include "platform.h"
#include "process.h"
#include "provider.h"

namespace varnel::testing {
namespace doctor_test {

using brellix::testing::FakeUpstream;
using brellix::testing::Reply;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Reads the pin from the source tree at run time, so the expected texts follow it when it changes.
// The extraction drops the trailing newline; a file that cannot be read gives an empty string.
std::string pinned_codex_version() {
  std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/scripts/codex-version");
  std::string version;
  in >> version;
  return version;
}

// A streamed answer of one short delta, then a chunk that ends with "length", the finish reason
// for a reply cut off by its token limit. That fits the single token the doctor asks for.
Reply short_answer() {
  return brellix::testing::stream({brellix::testing::delta_chunk({{"role", "assistant"}, {"content", "OK"}}),
                                   brellix::testing::delta_chunk(json::object(), "length")});
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Codex's own answer to --version has this shape: "codex-cli 0.177.3".
    set_codex_version(pinned_codex_version());
    sandbox.set_env("TEST_KEY", "sk-doctor-test");
  }

  void set_codex_version(const std::string& version) {
    const auto path = sandbox.bin / "codex";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything runs it. Writing again replaces the earlier version.
    std::ofstream(path) << "#!/bin/sh\necho 'codex-cli " << version << "'\n";
    // A file created by a stream is not executable, and the doctor has to run this one.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  /// `varnel doctor` for a custom provider at `upstream`, on the test's relay port.
  RunResult doctor(const std::string& upstream, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"doctor", "--provider", "custom", "--upstream", upstream,
                                     "--api-key-env", "TEST_KEY", "--model", "test-model",
                                     "--port", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return sandbox.run(args);
  }

  /// The output with what changes from run to run replaced: the sandbox folder, the relay port,
  /// the upstream's port, process ids and timings.
  std::string masked(std::string text, const FakeUpstream* upstream = nullptr) const {
    text = std::regex_replace(text, std::regex("pid=[0-9]+"), "pid=N");
    text = std::regex_replace(text, std::regex("in [0-9]+ ms"), "in N ms");
    text = std::regex_replace(text, std::regex("[0-9]+(\\.[0-9])? (B|KiB|MiB)\\b"), "SIZE");
    replace_all(text, sandbox.root.string(), "$ROOT");
    text = std::regex_replace(text, std::regex("\\b" + std::to_string(port) + "\\b"), "$PORT");
    // Tests without a scripted server pass no upstream and mask the address themselves if they
    // need to.
    if (upstream) replace_all(text, upstream->base_url(), "$UPSTREAM");
    return text;
  }

  // With port 4444 and extension "pid" this is `brellix-4444.pid` in the sandbox's state folder.
  std::filesystem::path state_file(const std::string& extension) const {
    return sandbox.state / ("brellix-" + std::to_string(port) + "." + extension);
  }

  /// The scripted upstream of this test. It goes after the sandbox, whose end kills the relay that
  /// holds a keep-alive connection to it, so that it stops without waiting that connection out.
  FakeUpstream& serve(FakeUpstream::Script script) { return upstream_.emplace(std::move(script)); }

 private:
  // Empty until serve() is called. Calling serve() again would destroy the first server and leave
  // the reference it returned dangling.
  std::optional<FakeUpstream> upstream_;

 protected:
  UserHome sandbox;
  // Chosen but not held: the relay, or a Listener in the test, binds it later.
  uint16_t port = free_port();
};

TEST_F(DoctorTest, PassingProviderAsksTheModelThroughARelayItStartsThenReuses) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  const std::string version = pinned_codex_version();

  RunResult first = doctor(upstream.base_url());
  // The relay line is decided before the round trip, which is why it says "free" in the very run
  // that goes on to start one.
  EXPECT_EQ(masked(first.out, &upstream),
            "codex     ok   $ROOT/bin/codex " + version + " (tested)\n"
            "key       ok   TEST_KEY is set\n"
            "state     ok   $ROOT/state\n"
            "relay     ok   free (port=$PORT); the round trip starts one\n"
            "upstream  ok   test-model answered in N ms; relay started (pid=N, port=$PORT)\n"
            "records   ok   $ROOT/state/brellix-$PORT.usage.jsonl (SIZE in 1 file), log SIZE in 1 file; read them with varnel usage\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);

  auto requests = upstream.requests();
  // One check costs the upstream one request; the relay adds none of its own, neither to probe the
  // server nor to retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  // The key travels from the variable named by --api-key-env, through the relay, to the upstream
  // as a bearer token.
  EXPECT_EQ(requests[0].authorization, "Bearer sk-doctor-test");
  EXPECT_EQ(requests[0].body.value("model", ""), "test-model");
  EXPECT_EQ(requests[0].body.value("stream", false), true);
  EXPECT_EQ(requests[0].body.value("max_tokens", 0), 1) << requests[0].body.dump();

  // The relay the first run started is the launch's relay now: found, not started again.
  RunResult second = doctor(upstream.base_url());
  EXPECT_EQ(masked(second.out, &upstream),
            "codex     ok   $ROOT/bin/codex " + version + " (tested)\n"
            "key       ok   TEST_KEY is set\n"
            "state     ok   $ROOT/state\n"
            "relay     ok   running for this upstream (pid=N, port=$PORT)\n"
            "upstream  ok   test-model answered in N ms; relay already running (pid=N, port=$PORT)\n"
            "records   ok   $ROOT/state/brellix-$PORT.usage.jsonl (SIZE in 1 file), log SIZE in 1 file; read them with varnel usage\n");
  EXPECT_EQ(second.status, 0);
  // The second run asks the model again: an earlier success is not remembered in place of a new
  // round trip.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST_F(DoctorTest, ChecksTheDefaultProfileWithItsOwnPortModelAndKeyVariable) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  // Replaces the script from SetUp with a version that differs from the pin, which must give a
  // warning and leave the exit status at 0.
  set_codex_version("0.1.0");
  // Saving the only profile also makes it the default, which is what the bare `doctor` below
  // relies on. WORK_KEY is not set until afterwards: saving needs only the variable's name.
  RunResult saved = sandbox.run({"work", "config", "--provider", "custom", "--upstream", upstream.base_url(),
                                 "--api-key-env", "WORK_KEY", "--model", "work-model", "--port", std::to_string(port)});
  ASSERT_EQ(saved.status, 0) << saved.err;
  sandbox.set_env("WORK_KEY", "sk-work");

  RunResult result = sandbox.run({"doctor"});
  EXPECT_EQ(masked(result.out, &upstream),
            "codex     warn $ROOT/bin/codex 0.1.0 (untested: this build is tested with " + pinned_codex_version() +
                ")\n"
                "key       ok   WORK_KEY is set\n"
                "state     ok   $ROOT/state\n"
                "relay     ok   free (port=$PORT); the round trip starts one\n"
                "upstream  ok   work-model answered in N ms; relay started (pid=N, port=$PORT)\n"
            "records   ok   $ROOT/state/brellix-$PORT.usage.jsonl (SIZE in 1 file), log SIZE in 1 file; read them with varnel usage\n");
  EXPECT_EQ(result.status, 0) << "an untested Codex is a warning, not a failure";
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].authorization, "Bearer sk-work");

  // Options typed before the profile name override its values for this check only.
  RunResult overridden = sandbox.run({"doctor", "--model", "other-model", "work"});
  EXPECT_THAT(overridden.out, HasSubstr("upstream  ok   other-model answered in "));
  // The request itself is checked as well, since the printed line alone would not show which model
  // was asked.
  EXPECT_EQ(upstream.requests().back().body.value("model", ""), "other-model");
}

TEST_F(DoctorTest, RunsVariablesChooseTheProviderOverTheDefaultProfile) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  // The saved default profile points at a port where no test server runs, so a request can reach
  // the scripted upstream only if the variables win.
  ASSERT_EQ(sandbox.run({"work", "config", "--provider", "custom", "--upstream", "http://127.0.0.1:9/v1",
                         "--api-key-env", "WORK_KEY", "--model", "work-model"})
                .status,
            0);
  sandbox.set_env("VARNEL_PROVIDER", "deepseek");
  sandbox.set_env("VARNEL_UPSTREAM", upstream.base_url());
  sandbox.set_env("VARNEL_API_KEY_ENV", "TEST_KEY");
  sandbox.set_env("VARNEL_PORT", std::to_string(port));

  RunResult result = sandbox.run({"doctor"});
  // The model comes from the provider chosen by VARNEL_PROVIDER; the profile's "work-model" must
  // not leak into a run that uses another provider.
  const std::string model(*default_model("deepseek"));
  EXPECT_THAT(masked(result.out, &upstream),
              HasSubstr("key       ok   TEST_KEY is set\n"
                        "state     ok   $ROOT/state\n"
                        "relay     ok   free (port=$PORT); the round trip starts one\n"
                        "upstream  ok   " + model + " answered in N ms; relay started (pid=N, port=$PORT)\n"));
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].body.value("model", ""), model) << "without --model, the provider's usual one";
}

// Each failing check with the line that says what to do; a failure stops nothing but the round trip
// that depends on it.
TEST_F(DoctorTest, MissingCodexFailsItsLineAndTheRestStillRuns) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  // A bare name without a slash is searched for on PATH, hence the wording of the expected line.
  // The round trip goes ahead all the same, because it needs the relay and not Codex.
  RunResult result = doctor(upstream.base_url(), {"--codex-bin", "no-such-codex"});
  EXPECT_EQ(masked(result.out, &upstream),
            "codex     FAIL \"no-such-codex\" not found on PATH; install it (npm install -g @openai/codex@" +
                pinned_codex_version() +
                ") or --codex-bin /path/to/codex\n"
                "key       ok   TEST_KEY is set\n"
                "state     ok   $ROOT/state\n"
                "relay     ok   free (port=$PORT); the round trip starts one\n"
                "upstream  ok   test-model answered in N ms; relay started (pid=N, port=$PORT)\n"
            "records   ok   $ROOT/state/brellix-$PORT.usage.jsonl (SIZE in 1 file), log SIZE in 1 file; read them with varnel usage\n");
  // The count covers failed checks, here the codex line alone, and it goes to stderr while the
  // report stays on stdout.
  EXPECT_EQ(result.err, "Error: 1 of the doctor's checks failed\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(DoctorTest, UnsetOrEmptyKeyFailsAndNoRequestIsSent) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  // Both passes can share one port and one state folder because neither starts a relay; that is
  // also why the records line still says "none yet" the second time.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty) {
      sandbox.set_env("TEST_KEY", "");
    } else {
      sandbox.unset_env("TEST_KEY");
    }
    RunResult result = doctor(upstream.base_url());
    EXPECT_EQ(masked(result.out, &upstream),
              "codex     ok   $ROOT/bin/codex " + pinned_codex_version() + " (tested)\n" +
                  (empty ? "key       FAIL TEST_KEY is empty; export it: export TEST_KEY=…\n"
                         : "key       FAIL TEST_KEY is not set; export it: export TEST_KEY=…\n") +
                  "state     ok   $ROOT/state\n"
                  "relay     ok   free (port=$PORT); the round trip starts one\n"
                  "upstream  skip not tried: the key check failed\n"
                  "records   ok   none yet; the relay on port $PORT keeps them in $ROOT/state/brellix-$PORT.usage.jsonl\n");
    EXPECT_EQ(result.status, 1);
  }
  // Checked after both passes, so it covers the unset and the empty key alike.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(state_file("pid"))) << "no relay is started without a key";
}

TEST_F(DoctorTest, UpstreamRefusalsReadAsPlainWords) {
  struct Case {
    const char* name;
    Reply reply;
    std::string line;
  };
  // The status decides the advice: 401 points to the key, 404 to the URL or the model, 400 to the
  // model. The server's own words are quoted in parentheses each time.
  const std::vector<Case> cases = {
      {"wrong key", brellix::testing::error_reply(401, "Incorrect API key provided"),
       "upstream  FAIL $UPSTREAM refused the key (401: Incorrect API key provided); check the key in TEST_KEY\n"},
      {"wrong base URL", brellix::testing::error_reply(404, "Not Found"),
       "upstream  FAIL $UPSTREAM has no such endpoint or model (404: Not Found); check the upstream URL and the "
       "model \"test-model\"\n"},
      {"unknown model", brellix::testing::error_reply(400, "Model Not Exist"),
       "upstream  FAIL $UPSTREAM refused the request (400: Model Not Exist); check the model \"test-model\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Local to the loop, unlike the one from serve(), as each case scripts its own server. The
    // relay is stopped at the end of the pass, before this server is destroyed, so no keep-alive
    // connection is left to wait for.
    FakeUpstream upstream([&](const json&, size_t) { return c.reply; });
    RunResult result = doctor(upstream.base_url());
    std::string out = masked(result.out, &upstream);
    EXPECT_THAT(out, HasSubstr("relay     ok   free (port=$PORT); the round trip starts one\n" + c.line));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(upstream.requests().size(), 1u) << "the relay passes a refusal on without retrying";
    // The next upstream needs a relay of its own.
    ASSERT_EQ(sandbox.run({"relay", "stop", "--port", std::to_string(port)}).status, 0);
  }
}

TEST_F(DoctorTest, RefusedConnectionNamesTheUpstreamItCannotReach) {
  // Nothing listens on a port that was just found free, so connecting to it is refused at once.
  const uint16_t dead = free_port();
  const std::string upstream = "http://127.0.0.1:" + std::to_string(dead) + "/v1";
  RunResult result = doctor(upstream);
  std::string out = masked(result.out);
  replace_all(out, upstream, "$DEAD");
  // MatchesRegex has to match the whole output: the leading `.*` takes in the lines before the
  // relay's, and `[^\n]+` stands for the system's wording of the error, which may vary.
  EXPECT_THAT(out, MatchesRegex(".*relay     ok   free \\(port=\\$PORT\\); the round trip starts one\n"
                                "upstream  FAIL cannot reach \\$DEAD \\([^\n]+\\); check the network and the upstream "
                                "URL\n"
                                "records   ok   [^\n]+\n"));
  EXPECT_EQ(result.status, 1);
}

TEST_F(DoctorTest, RelayPortStatesALaunchWouldRefuse) {
  sandbox.unset_env("TEST_KEY");  // keeps the round trip out of it: these are about the relay line
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  const std::string p = std::to_string(port);
  // No command has run yet in this test, so the folder for the hand-written state files has to be
  // made first.
  std::filesystem::create_directories(sandbox.state);
  // The pid is passed as JSON text, so "999999" becomes a number and "null" a real null. Each call
  // overwrites the file, which lets one port go through several states.
  auto metadata = [&](const std::string& pid, const std::string& url) {
    std::ofstream(state_file("json")) << json{{"pid", json::parse(pid)}, {"port", port}, {"upstream", url},
                                              {"api_key_env", "TEST_KEY"}}
                                             .dump();
  };

  // A managed relay that died: its files remain and nothing listens.
  std::ofstream(state_file("pid")) << "999999";
  // The test counts on no running process having this pid.
  metadata("999999", upstream.base_url());
  EXPECT_THAT(masked(doctor(upstream.base_url()).out, &upstream),
              HasSubstr("relay     FAIL stale (pid=N, port=$PORT); clear it: varnel relay stop --port $PORT\n"));

  // A live relay for another upstream.
  std::filesystem::remove(state_file("pid"));
  // The upstream now differs from the one the doctor is given, while port and key variable stay
  // the same, so the upstream alone causes the refusal.
  metadata("null", "https://other.example/v1");
  // The test process itself occupies the port, from here to the end of the test, so both remaining
  // cases find something listening.
  Listener listener(port);
  ASSERT_TRUE(listener.ok());
  // The expected text stops after "--port " because the port suggested there differs from run to
  // run.
  EXPECT_THAT(masked(doctor(upstream.base_url()).out, &upstream),
              HasSubstr("relay     FAIL port $PORT is held by a relay for upstream \"https://other.example/v1\" with "
                        "\"TEST_KEY\"; stop it (varnel relay stop --port $PORT) or use another port: --port "));

  // Something varnel did not start: a launch would use it as it is.
  std::filesystem::remove(state_file("json"));
  EXPECT_THAT(masked(doctor(upstream.base_url()).out, &upstream),
              HasSubstr("relay     ok   running, not started by varnel (port=$PORT)\n"));
}

// As a launch does, the round trip replaces a relay that holds a key the user has since changed.
TEST_F(DoctorTest, RelayStartedWithAnOldKeyIsReplaced) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  // This first run leaves a relay behind that holds the old key.
  ASSERT_EQ(doctor(upstream.base_url()).status, 0);
  sandbox.set_env("TEST_KEY", "sk-rotated");
  RunResult result = doctor(upstream.base_url());
  // The relay line still reads "running", because upstream and variable name match; only the round
  // trip finds that the key behind the name has changed. Both pids are masked to N, so the words
  // "in place of" are what shows the replacement.
  EXPECT_THAT(masked(result.out, &upstream),
              HasSubstr("relay     ok   running for this upstream (pid=N, port=$PORT)\n"
                        "upstream  ok   test-model answered in N ms; relay started (pid=N, port=$PORT) in place of "
                        "pid=N, which held another API key\n"));
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(upstream.requests().size(), 2u);
  // Proves that the new relay really uses the new key, which the output does not show.
  EXPECT_EQ(upstream.requests()[1].authorization, "Bearer sk-rotated");
}

TEST_F(DoctorTest, UnusableStateDirectorySkipsTheRelayAndTheRoundTrip) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  std::ofstream(sandbox.root / "a-file") << "";
  // A folder below a regular file cannot be created, not even by root. The relay check needs the
  // state folder and the round trip needs both, so the two are skipped rather than failed.
  sandbox.set_env("VARNEL_STATE_DIR", (sandbox.root / "a-file" / "state").string());
  RunResult result = doctor(upstream.base_url());
  EXPECT_THAT(masked(result.out, &upstream),
              HasSubstr("state     FAIL creating state dir $ROOT/a-file/state: Not a directory (os error 20); set "
                        "VARNEL_STATE_DIR to a folder you can write\n"
                        "relay     skip not checked: the state check failed\n"
                        "upstream  skip not tried: the state check failed\n"));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(upstream.requests().empty());
}

// A state directory others may write to lets them plant a link where the token or a log is opened:
// the doctor fails it, and a launch refuses it.
TEST_F(DoctorTest, StateDirectoryOthersMayWriteFails) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  const auto shared = sandbox.root / "shared-state";
  // Directory creation is subject to the umask, so the mode has to be set explicitly to be 0777 on
  // every machine.
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  sandbox.set_env("VARNEL_STATE_DIR", shared.string());
  RunResult result = doctor(upstream.base_url());
  // Stops at "is writable by"; the rest of the sentence is matched from the mode onwards in the
  // next check.
  EXPECT_THAT(masked(result.out, &upstream),
              HasSubstr("state     FAIL checking the state directory: $ROOT/shared-state is writable by"));
  EXPECT_THAT(result.out, HasSubstr("(mode 0777); make it private with `chmod go-w "));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(upstream.requests().empty());

  // The launch takes another command, `run`, and must stop with the same advice. A nonzero status
  // could have other causes, so the text is checked too.
  RunResult launch = sandbox.run({"run", "--provider", "ollama", "--upstream", upstream.base_url(), "--port",
                                  std::to_string(port), "--model", "m"});
  EXPECT_NE(launch.status, 0);
  EXPECT_THAT(launch.err, HasSubstr("(mode 0777); make it private with `chmod go-w "));
}

// A link planted at the relay token is refused, never followed.
TEST_F(DoctorTest, LinkAtTheRelayTokenIsRefused) {
  FakeUpstream& upstream = serve([](const json&, size_t) { return short_answer(); });
  // The link has to be in place before varnel first uses the folder, so the test creates the
  // folder itself.
  std::filesystem::create_directories(sandbox.state);
  const auto target = sandbox.root / "elsewhere";
  std::ofstream(target) << "untouched";
  std::filesystem::create_symlink(target, sandbox.state / "relay-token");
  RunResult launch = sandbox.run({"run", "--provider", "ollama", "--upstream", upstream.base_url(), "--port",
                                  std::to_string(port), "--model", "m"});
  EXPECT_NE(launch.status, 0);
  EXPECT_THAT(launch.err, HasSubstr("relay-token"));
  // Unchanged content shows that nothing was written through the link.
  EXPECT_EQ(slurp(target), "untouched");
}

// The proxy variables get one line, and only when one is set: loopback exempt or not.
TEST_F(DoctorTest, ProxyVariablesAreNamedWithWhetherLoopbackIsExempt) {
  // A dead address is enough: the round trip fails, but only the proxy line is compared and the
  // exit status is left out.
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;  // empty: no proxy line
  };
  const Case cases[] = {
      {{}, ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:9"}, {"all_proxy", "socks5://127.0.0.1:9"}},
       "proxy     ok   HTTPS_PROXY, all_proxy set; loopback is not exempt in NO_PROXY, so a launch exempts it for "
       "Codex and the relay reaches a loopback server directly\n"},
      {{{"http_proxy", "http://127.0.0.1:9"}, {"NO_PROXY", "corp.example,localhost,127.0.0.1,::1"}},
       "proxy     ok   http_proxy set; loopback is exempt (NO_PROXY)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Variables set in the sandbox last from one run to the next, so each case starts by clearing
    // all four.
    for (const char* name : {"HTTPS_PROXY", "all_proxy", "http_proxy", "NO_PROXY"}) sandbox.unset_env(name);
    for (const auto& [name, value] : c.env) sandbox.set_env(name, value);
    RunResult result = doctor(dead);
    if (c.line.empty()) {
      EXPECT_THAT(result.out, ::testing::Not(HasSubstr("proxy ")));
    } else {
      EXPECT_THAT(result.out, HasSubstr(c.line));
    }
  }
}

// Codex's sandbox warns at every start without its helper, so the doctor names the package.
TEST_F(DoctorTest, MissingSandboxHelperIsNamed) {
  auto helper = platform::sandbox_helper();
  if (!helper) GTEST_SKIP() << "this system's sandbox needs no helper";
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
  sandbox.set_env("PATH", sandbox.bin.string());
  EXPECT_THAT(doctor(dead).out,
              HasSubstr("sandbox   warn bwrap not found; Codex's sandbox needs it: install the bubblewrap package\n"));
}

TEST_F(DoctorTest, OptionsMayFollowTheProfileNameButASecondNameOrUnknownOptionIsAUsageError) {
  // "work" was never configured, so getting the error about the profile, with status 1, shows that
  // the options after the name were parsed. Usage errors end with status 2 instead.
  RunResult result = sandbox.run({"doctor", "work", "--port", "4555"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: profile \"work\" not found; configure it with `varnel work config ...`\n");

  RunResult second = sandbox.run({"doctor", "work", "other"});
  EXPECT_EQ(second.status, 2);
  EXPECT_THAT(second.err, ::testing::StartsWith("error: unexpected argument 'other' found\n"));
  EXPECT_EQ(second.out, "");

  RunResult unknown = sandbox.run({"doctor", "--frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, ::testing::StartsWith("error: unexpected argument '--frobnicate' found\n"));
}

TEST_F(DoctorTest, UnknownProfileIsAnErrorBeforeAnyCheck) {
  RunResult result = sandbox.run({"doctor", "nowhere"});
  // An empty stdout means that no check had started when the name was looked up.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: profile \"nowhere\" not found; configure it with `varnel nowhere config ...`\n");
  EXPECT_EQ(result.status, 1);
}

TEST(DoctorRealCodex, TheInstalledPinnedCodexIsTested) {
  REQUIRE_REAL_CODEX();
  const std::string codex = real_codex().path;

  UserHome sandbox;
  RunResult result = sandbox.run({"doctor", "--provider", "deepseek", "--codex-bin", codex, "--port",
                                  std::to_string(free_port())});
  // Only the first line is compared, so the key and upstream checks may end either way.
  EXPECT_THAT(result.out, ::testing::StartsWith("codex     ok   " + codex + " " + pinned_codex_version() + " (tested)\n"));
}

}  // namespace doctor_test
}  // namespace varnel::testing
