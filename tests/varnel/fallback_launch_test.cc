// A launch with fallbacks and a long-context target, seen from outside: the routes file the relay is
// started with, its environment, its restart when the upstreams change, the refusals before anything
// starts, and the line a session ends with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "shell.h"

namespace varnel::testing {
namespace fallback_launch_test {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture for launches of the deepseek provider against a fake Codex and a fake relay. Its members
// initialise in declaration order, and two depend on an earlier one: `record` needs
// `sandbox.root`, and `p` needs `port`.
class FallbackLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.add_fixture("codex", "fake_codex");
    sandbox.add_fixture("brellix", "fake_brellix");
    sandbox.set_env("FAKE_CODEX_RECORD", record.string());
    // These two variables turn up under "env" in each record of the fake Codex, which is how a
    // test sees the credential Codex was given.
    sandbox.set_env("FAKE_CODEX_SHOW_ENV", "OPENAI_API_KEY,VARNEL_RELAY_TOKEN");
    // The relay's log prints these variables in this same order, and the first test compares that
    // log as a whole, so reordering or extending the list means changing the expected text too.
    sandbox.set_env("FAKE_BRELLIX_SHOW_ENV", "DEEPSEEK_API_KEY,MOONSHOT_API_KEY,ZAI_API_KEY,VLLM_API_KEY,BRELLIX_CALLER_TOKEN");
    // The three provider keys share the word "secret", so one substring check on a file covers
    // them all.
    sandbox.set_env("DEEPSEEK_API_KEY", "sk-deepseek-secret");
    sandbox.set_env("MOONSHOT_API_KEY", "sk-moonshot-secret");
    sandbox.set_env("ZAI_API_KEY", "sk-zai-secret");
    // The user's own key, which has nothing to do with any upstream of the relay.
    sandbox.set_env("OPENAI_API_KEY", "sk-users-own-openai");
  }

  // Puts the test's words after a fixed launch, so each test names only its targets. The fixed
  // port makes the names of the state files predictable, and --relay-bin points the launch at the
  // fake relay.
  RunResult run(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"run", "--provider", "deepseek", "-m", "deepseek-v4-pro", "--port", p,
                                     "--relay-bin", (sandbox.bin / "brellix").string()};
    args.insert(args.end(), words.begin(), words.end());
    return sandbox.run(args);
  }

  // With port 5000 and extension "routes.toml" this gives brellix-5000.routes.toml in the state
  // directory.
  std::filesystem::path state_file(const std::string& extension) const {
    return sandbox.state / ("brellix-" + p + "." + extension);
  }

  // The text is spliced straight into expected lines, such as "pid=" + pid + " port=", so it has
  // to come back without a trailing newline.
  std::string relay_pid() const { return slurp(state_file("pid")); }

  /// The slugs and windows of the launch's catalog.
  std::vector<std::string> catalog() const {
    // The provider's name is part of the file name, so this works only for launches of deepseek.
    // Each entry becomes one string, such as "kimi-k2.6 256000", in the order of the file.
    auto document = nlohmann::json::parse(slurp(sandbox.state / ("models-deepseek-" + p + ".json")));
    std::vector<std::string> out;
    for (const auto& model : document["models"]) {
      out.push_back(model["slug"].get<std::string>() + " " + std::to_string(model["context_window"].get<uint32_t>()));
    }
    return out;
  }

  void write_config(const std::string& text) const {
    // An ofstream does not create directories, so the parent has to exist first. The temporary
    // stream closes at the end of its statement, which puts the text on disk before the next
    // command reads it.
    std::filesystem::create_directories(sandbox.config.parent_path());
    std::ofstream(sandbox.config) << text;
  }

  UserHome sandbox;
  uint16_t port = free_port();
  std::string p = std::to_string(port);
  std::filesystem::path record = sandbox.root / "codex-runs.jsonl";
};

TEST_F(FallbackLaunch, TheRelayReadsItsUpstreamsFromAPrivateRoutesFileAndKeysFromItsEnvironment) {
  // Empty, not unset: the vllm entry below then has no key_env line, while the relay still
  // receives the variable and logs it as `VLLM_API_KEY=`.
  sandbox.set_env("VLLM_API_KEY", "");
  // The three forms of target: a provider alone, a provider with a model, and a model that itself
  // holds a colon. The last one splits at the first colon, into vllm and qwen3-coder:30b.
  RunResult result = run({"--fallback", "kimi", "--fallback", "zai:glm-5.2", "--long-context", "vllm:qwen3-coder:30b",
                          "--long-context-at", "0.85"});
  ASSERT_EQ(result.status, 0) << result.err;

  const auto routes = state_file("routes.toml");
  struct stat info {};
  ASSERT_EQ(::stat(routes.c_str(), &info), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
  // equality means the owner can read and write and nobody else can do anything.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string text = slurp(routes);
  // Compared whole because order and omissions matter: the launched provider first, then the
  // fallbacks as typed, then the long-context target. A bare `kimi` lists all four of its models,
  // while `zai:glm-5.2` lists just the one named.
  EXPECT_EQ(text,
            "long_context_at = 0.85\n\n"
            "[[upstream]]\nname = \"deepseek\"\nurl = \"https://api.deepseek.com/v1\"\nkey_env = \"DEEPSEEK_API_KEY\"\n"
            "model = \"deepseek-v4-pro\"\nmodels = [\"deepseek-v4-pro\", \"deepseek-v4-flash\"]\nrole = \"fallback\"\n\n"
            "[[upstream]]\nname = \"kimi\"\nurl = \"https://api.moonshot.ai/v1\"\nkey_env = \"MOONSHOT_API_KEY\"\n"
            "model = \"kimi-k3\"\n"
            "models = [\"kimi-k3\", \"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\"]\n"
            "role = \"fallback\"\n\n"
            "[[upstream]]\nname = \"zai\"\nurl = \"https://api.z.ai/api/paas/v4\"\nkey_env = \"ZAI_API_KEY\"\n"
            "model = \"glm-5.2\"\nmodels = [\"glm-5.2\"]\nrole = \"fallback\"\n\n"
            "[[upstream]]\nname = \"vllm\"\nurl = \"http://localhost:8000/v1\"\n"
            "model = \"qwen3-coder:30b\"\nmodels = [\"qwen3-coder:30b\"]\nrole = \"long_context\"\n");
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  // The launch's JSON state also stays on disk, so it is held to the same rule as the routes file.
  EXPECT_THAT(slurp(state_file("json")), Not(HasSubstr("secret")));

  // Each key by its own variable, an empty one as empty; nothing of the one-upstream form, and not
  // the user's own OpenAI key.
  const std::string token = slurp(sandbox.state / "relay-token");
  // With an empty token the comparisons below could pass by matching nothing against nothing.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(slurp(state_file("log")),
            "pid: " + relay_pid() + "\nargv: --port " + p + " --routes " + routes.string() + "\nenv BRELLIX_PORT=" + p +
                "\nenv BRELLIX_UPSTREAM unset\nenv BRELLIX_API_KEY unset\nenv OPENAI_API_KEY unset\n"
                "env DEEPSEEK_API_KEY=sk-deepseek-secret\nenv MOONSHOT_API_KEY=sk-moonshot-secret\n"
                "env ZAI_API_KEY=sk-zai-secret\nenv VLLM_API_KEY=\nenv BRELLIX_CALLER_TOKEN=" + token +
                "\nlistening on 127.0.0.1:" + p + "\n");

  // Codex presents the relay's token, never a provider's key.
  auto lines = slurp(record);
  // Takes the last line of the record. Searching from size - 2 steps over the final newline: in
  // "a\nb\n" it finds index 1, so the substring starts at "b". With a single line rfind returns
  // npos, and npos + 1 wraps to 0, which keeps the whole text.
  auto last = nlohmann::json::parse(lines.substr(lines.rfind('\n', lines.size() - 2) + 1));
  // SetUp exported the user's own key under this name, so equality also shows that the launch
  // replaced it for Codex.
  EXPECT_EQ(last["env"]["OPENAI_API_KEY"], token);
  EXPECT_EQ(last["env"]["VARNEL_RELAY_TOKEN"], token);
  EXPECT_TRUE(contains(last["argv"], "model_providers.varnel.env_key=\"VARNEL_RELAY_TOKEN\""));
  // The long-context upstream's window is unknown, so the default stands; the window Codex is told
  // is the larger of the two.
  EXPECT_TRUE(contains(last["argv"], "model_context_window=128000"));

  // The catalog follows the order of the routes file and gives each model its own window. The
  // deepseek models keep 1000000 here although Codex is told 128000 for the session, and the
  // unknown qwen3-coder:30b gets the default.
  EXPECT_EQ(catalog(), (std::vector<std::string>{"deepseek-v4-pro 1000000", "deepseek-v4-flash 1000000",
                                                  "kimi-k3 1000000", "kimi-k2.7-code 256000",
                                                  "kimi-k2.7-code-highspeed 256000", "kimi-k2.6 256000",
                                                  "glm-5.2 1000000", "qwen3-coder:30b 128000"}));
  // Only the port is given, so the upstreams shown cannot come from this command's own words. The
  // launched provider has no role after its model; the others show theirs.
  RunResult status = sandbox.run({"relay", "status", "--port", p});
  EXPECT_EQ(status.out, "running managed pid=" + relay_pid() + " port=" + p +
                            " upstreams: deepseek (deepseek-v4-pro), kimi (kimi-k3, fallback), zai (glm-5.2, fallback), "
                            "vllm (qwen3-coder:30b, long_context)\n");
}

// The steps form a chain: each one launches against the relay the step before left running, and a
// changed variable stays changed. Moving or removing a step alters what the next one proves.
TEST_F(FallbackLaunch, ARelayWhoseUpstreamsOrKeysDifferIsRestarted) {
  struct Step {
    std::string name;
    std::vector<std::string> words;
    // An empty name means the environment stays as the previous step left it.
    std::pair<std::string, std::string> env;
    bool restarts;
  };
  // Each restarting step differs from its predecessor in what the relay must serve: a key with the
  // same words, then a model, then the number of targets, then only their order. The last two
  // steps cover leaving the routes form and staying out of it.
  const std::vector<Step> steps = {
      {"first start", {"--fallback", "kimi"}, {}, false},
      {"the same launch again", {"--fallback", "kimi"}, {}, false},
      {"a fallback's key changed", {"--fallback", "kimi"}, {"MOONSHOT_API_KEY", "sk-moonshot-rotated"}, true},
      {"another model there", {"--fallback", "kimi:kimi-k2.6"}, {}, true},
      {"one fallback more", {"--fallback", "kimi:kimi-k2.6", "--fallback", "zai"}, {}, true},
      {"the order changed", {"--fallback", "zai", "--fallback", "kimi:kimi-k2.6"}, {}, true},
      {"a share given", {"--fallback", "zai", "--long-context", "kimi:kimi-k2.6", "--long-context-at", "0.5"}, {}, true},
      {"no targets at all", {}, {}, true},
      {"still none", {}, {}, false},
  };
  std::string previous;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.env.first.empty()) sandbox.set_env(step.env.first, step.env.second);
    RunResult result = run(step.words);
    // Later steps build on this relay, so a failed launch ends the test at once.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string pid = relay_pid();
    // The first step has no earlier relay to compare with, so its `restarts` value is not
    // consulted.
    if (previous.empty()) {
      EXPECT_THAT(result.err, HasSubstr("relay     started (pid=" + pid));
    } else if (step.restarts) {
      EXPECT_NE(pid, previous);
      // Both pids are pinned: the old one in the restarting line and the new one in the started
      // line, in that order at the very start of the output.
      EXPECT_THAT(result.err, ::testing::StartsWith("relay     restarting pid=" + previous + " on port " + p +
                                                    ": it serves other upstreams or keys\nrelay     started (pid=" +
                                                    pid + ", port=" + p + ")\n"));
    } else {
      // An unchanged pid shows that the running process was kept, not replaced by an equal one.
      EXPECT_EQ(pid, previous);
      EXPECT_THAT(result.err, ::testing::StartsWith("relay     already running (pid=" + pid));
    }
    previous = pid;
  }
  // Back to one upstream: the relay is started the way it always was.
  EXPECT_THAT(slurp(state_file("log")), HasSubstr("argv: --port " + p + " --upstream https://api.deepseek.com/v1\n"));
}

TEST_F(FallbackLaunch, ATargetTheRelayCannotServeStopsTheLaunchBeforeAnythingStarts) {
  write_config("[profiles.team]\nprovider = \"deepseek\"\nrelay_url = \"https://relay.example.test\"\n");
  // Only the last case needs this key missing. Kimi's key stays set, so the error there can name
  // zai alone.
  sandbox.unset_env("ZAI_API_KEY");
  struct Case {
    std::vector<std::string> words;
    // A wrong choice of options or targets ends with 2; a key missing from the environment ends
    // with 1.
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--fallback", "nope"}, 2, "Error: fallback \"nope\" is neither a saved profile nor a built-in provider\n"},
      {{"--fallback", "kimi", "--fallback", "openai"},
       2,
       "Error: fallback \"openai\" is reached without the relay (Codex's own API); only a provider the relay "
       "translates for can take requests\n"},
      {{"--long-context", "team"},
       2,
       "Error: long-context target \"team\" is a profile of the remote relay https://relay.example.test; only what this "
       "machine's relay reaches can take requests\n"},
      {{"--long-context-at", "0.9"}, 2,
       "Error: --long-context-at needs --long-context, the upstream that takes the longer requests\n"},
      {{"--relay-url", "https://relay.example.test", "--fallback", "kimi"},
       2,
       "Error: --fallback and --long-context are for the relay varnel starts; a remote relay (--relay-url) keeps its "
       "own upstreams\n"},
      {{"--fallback", "kimi", "--fallback", "zai:glm-5.2"},
       1,
       "Error: fallback zai:glm-5.2: ZAI_API_KEY is not set; export ZAI_API_KEY=… (or name another variable: varnel "
       "zai config --api-key-env NAME)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shell_join(c.words));
    // The file is cleared for each case, so an entry found afterwards can only come from this
    // launch.
    std::filesystem::remove(record);
    RunResult result = run(c.words);
    EXPECT_EQ(result.status, c.status);
    // The error output is compared in full, so even a line about starting a relay would fail the
    // case.
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(codex_launches(record).empty());
    // Neither file may exist: the refusal has to come before the routes are written as well as
    // before the relay is started.
    EXPECT_FALSE(std::filesystem::exists(state_file("pid")));
    EXPECT_FALSE(std::filesystem::exists(state_file("routes.toml")));
  }
  // The grammar refuses a share outside (0, 1) as it refuses any malformed value.
  RunResult share = run({"--long-context", "kimi", "--long-context-at", "1"});
  EXPECT_EQ(share.status, 2);
  EXPECT_THAT(share.err, HasSubstr("error: invalid value '1' for '--long-context-at <SHARE>': expected a share of the "
                                   "window between 0 and 1, such as 0.85\n"));
}

TEST_F(FallbackLaunch, AProfileKeepsItsTargetsAndPrintsTheCatalogItLaunchesWith) {
  // The port and the fake relay are saved along with the targets, so the later commands need only
  // the profile's name and still use the files that state_file and catalog look up.
  RunResult saved = sandbox.run({"deepseek", "config", "--port", p, "--relay-bin", (sandbox.bin / "brellix").string(),
                                 "--fallback", "kimi", "--fallback", "zai:glm-5.2", "--long-context", "kimi:kimi-k2.6",
                                 "--long-context-at", "0.85"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  RunResult shown = sandbox.run({"deepseek", "show"});
  EXPECT_THAT(shown.out, HasSubstr("fallbacks = [\"kimi\", \"zai:glm-5.2\"]\nlong_context = \"kimi:kimi-k2.6\"\n"
                                   "long_context_at = 0.85\n"));

  RunResult printed = sandbox.run({"deepseek", "--print-codex-command"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // Read before the real launch, which uses the same file name. The comparison further down then
  // sets print mode's catalog against the launch's.
  const std::vector<std::string> printed_catalog = catalog();
  // The long-context upstream holds 256000 tokens: the launched provider's models are told no less.
  EXPECT_THAT(printed.out, HasSubstr(" -c model_context_window=256000 "));
  RunResult launched = sandbox.run({"deepseek"});
  ASSERT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(catalog(), printed_catalog);
  EXPECT_THAT(printed_catalog, ::testing::Contains("kimi-k2.6 256000"));
  EXPECT_THAT(printed_catalog, ::testing::Contains("glm-5.2 1000000"));

  // A launch's own targets replace the saved ones for that launch alone.
  RunResult once = sandbox.run({"deepseek", "--fallback", "zai", "--print-codex-command"});
  ASSERT_EQ(once.status, 0) << once.err;
  // The model kimi-k3 comes in only through the saved `kimi` fallback, so its absence shows that
  // the typed list replaced the saved one instead of adding to it.
  EXPECT_THAT(slurp(state_file("routes.toml")), Not(HasSubstr("model = \"kimi-k3\"")));
  EXPECT_THAT(sandbox.run({"deepseek", "show"}).out, HasSubstr("fallbacks = [\"kimi\", \"zai:glm-5.2\"]\n"));
  // Only the fallbacks were typed, so the saved long-context target still applies. The relay on
  // this port serves the one-time targets even though the command was only printed.
  EXPECT_THAT(sandbox.run({"deepseek", "status"}).out, HasSubstr(" upstreams: deepseek (deepseek-v4-pro), zai (glm-5.2, "
                                                                  "fallback), kimi (kimi-k2.6, long_context)\n"));

  RunResult reset = sandbox.run({"deepseek", "config", "--reset"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_THAT(slurp(sandbox.config), Not(HasSubstr("fallbacks")));
}

TEST_F(FallbackLaunch, TheSessionEndsWithALineWhenAnotherUpstreamAnswered) {
  const auto usage = state_file("usage.jsonl");
  // No launch has run yet to create the state directory, and opening the file for writing would
  // fail without it.
  std::filesystem::create_directories(sandbox.state);
  // A record of an earlier session, which this one does not count.
  std::ofstream(usage) << R"({"time":"2001-01-01T00:00:00.000Z","port":)" << p
                       << R"(,"upstream":"zai","served_model":"glm-5.2"})" << "\n";
  sandbox.set_env("FAKE_CODEX_USAGE_FILE", usage.string());
  // One request that deepseek refused with 429 and kimi then answered. Its port is 1, not the
  // relay's, so a record's port does not decide whether it counts.
  const std::string moved =
      R"({"time":"{now}","port":1,"upstream":"kimi","requested_model":"deepseek-v4-pro","served_model":"kimi-k3",)"
      R"("attempts":[{"upstream":"deepseek","model":"deepseek-v4-pro","status":429,"reason":"rate limit","ms":120},)"
      R"({"upstream":"kimi","model":"kimi-k3","status":200,"ms":900}]})"
      "\n";
  // Answered by the launched provider itself, so it adds to the total but not to the requests that
  // moved.
  const std::string stayed = R"({"time":"{now}","port":1,"upstream":"deepseek","served_model":"deepseek-v4-pro"})" "\n";

  sandbox.set_env("FAKE_CODEX_USAGE_LINES", stayed);
  RunResult quiet = run({"--fallback", "kimi"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.err, Not(HasSubstr("fallback:")));

  // Two moved records and one that stayed give "2 of 3", and the two 429 attempts give "×2". The
  // quiet session's record is in the same file, so counting it too would give a total of 4.
  sandbox.set_env("FAKE_CODEX_USAGE_LINES", moved + stayed + moved);
  // A failing Codex session must still get its closing line, and its exit status must come through
  // unchanged.
  sandbox.set_env("FAKE_CODEX_EXIT", "3");
  RunResult moving = run({"--fallback", "kimi"});
  EXPECT_EQ(moving.status, 3);
  // The expected text starts with a newline and is matched at the end, so the summary has to stand
  // on its own line after all other output.
  EXPECT_THAT(moving.err, ::testing::EndsWith(
                              "\nfallback: 2 of 3 requests answered by kimi (kimi-k3); deepseek: 429 rate limit ×2\n"));
}

}  // namespace fallback_launch_test
}  // namespace varnel::testing
