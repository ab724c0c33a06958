// What --fallback and --long-context name, and how each target resolves before anything starts.
#include "route_target.h"

#include <gtest/gtest.h>

#include "files.h"
#include "harness.h"
#include "routes_file.h"
#include "target_ref.h"

namespace varnel {
namespace route_target_test {

// Each outcome is flattened to one string, so one table holds both kinds: "name | model", the bare
// name when no model was typed, or "error: " and the message. "kimi:" has a message of its own,
// since only its model part is empty.
TEST(TargetRef, ReadsNameAndModel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kimi", "kimi"},
      {"kimi:kimi-k2.6", "kimi | kimi-k2.6"},
      // The first colon ends the name; a local server's ids carry colons of their own.
      {"ollama:qwen3:8b", "ollama | qwen3:8b"},
      {"my-work:vendor/model", "my-work | vendor/model"},
      {"", "error: expected NAME or NAME:MODEL, a saved profile or a built-in provider"},
      {":kimi-k3", "error: expected NAME or NAME:MODEL, a saved profile or a built-in provider"},
      {" kimi", "error: expected NAME or NAME:MODEL, a saved profile or a built-in provider"},
      {"kimi:", "error: the model after ':' is empty; give one, or leave out the ':'"},
  };
  for (const auto& [typed, expected] : cases) {
    auto ref = parse_target_ref(typed);
    std::string got = !ref ? "error: " + ref.error().message()
                            : ref->name + (ref->model ? " | " + *ref->model : std::string());
    EXPECT_EQ(got, expected) << "typed: " << typed;
    // A parsed reference must print back exactly as typed, so "ollama:qwen3:8b" keeps both colons.
    // Refused input holds no value to print.
    if (ref) {
      EXPECT_EQ(to_string(*ref), typed);
    }
  }
}

// Results depend on the config file and the environment, so both are set before each test.
class RouteTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VARNEL_CONFIG", (sandbox.root / "config.toml").string());
    env.set("VARNEL_STATE_DIR", sandbox.state.string());
    env.set("MOONSHOT_API_KEY", "sk-moonshot");
    env.set("WORK_KEY", "sk-work");
    env.set("DEEPSEEK_API_KEY", "sk-deepseek");
    // A ZAI_API_KEY exported on the machine running the tests would let zai resolve, and the case
    // expecting "is not set" would fail.
    for (const char* name : {"ZAI_API_KEY", "VLLM_API_KEY", "OPENAI_API_KEY"}) env.unset(name);
    // work is complete, team has a relay_url and is refused as remote, and bare lacks an upstream.
    // A failed write is fatal here, so gtest skips the test body.
    ASSERT_TRUE(write_file(sandbox.root / "config.toml",
                           "[profiles.work]\n"
                           "provider = \"custom\"\n"
                           "upstream = \"https://llm.example.test/v1\"\n"
                           "api_key_env = \"WORK_KEY\"\n"
                           "model = \"vendor/model\"\n"
                           "\n"
                           "[profiles.team]\n"
                           "provider = \"deepseek\"\n"
                           "relay_url = \"https://relay.example.test\"\n"
                           "\n"
                           "[profiles.bare]\n"
                           "provider = \"custom\"\n"
                           "api_key_env = \"WORK_KEY\"\n"
                           "model = \"m\"\n"));
  }

  // One line per target: name, url, key variable (or "-"), model, role; or the error with its kind.
  std::string outcome(const TargetRequest& request, std::vector<std::string> taken = {"deepseek"}) {
    // By default the one name already taken is deepseek, the launched provider's. An error
    // replaces the whole result: when zai's key is missing, the kimi given before it yields no
    // line either.
    auto targets = resolve_route_targets(request, std::move(taken));
    if (!targets) {
      return fmt::format("{} error: {}", targets.error().kind() == ErrorKind::Usage ? "usage" : "other",
                         targets.error().message());
    }
    std::string out;
    for (const auto& target : *targets) {
      // Each target ends in a newline, so an empty list of targets gives an empty string.
      out += fmt::format("{} {} {} {} {}\n", target.name, target.provider.upstream,
                         route_key_env(target.provider).value_or("-"), target.model.value_or("-"),
                         to_string(target.role));
    }
    return out;
  }

  // Members are destroyed in reverse order, so env goes first, while the sandbox its paths point
  // into still exists.
  testing::UserHome sandbox;
  testing::ScopedEnv env;
};

// The name work takes its URL, key variable and model from its profile, and "work:other/model"
// replaces only the model. kimi without a model gets kimi-k3, while ollama has no default and is
// refused until a model is typed.
TEST_F(RouteTargets, ResolveAsProfilesElseProviders) {
  struct Case {
    TargetRequest request;
    std::string expected;
  };
  // Fallbacks come out in the order given, then the long-context target. A name may repeat if the
  // model differs: after kimi:kimi-k2.6 takes the name kimi, a plain kimi becomes kimi:kimi-k3.
  // Giving kimi and kimi:kimi-k3 is refused, as both mean the same URL and model. With check_keys
  // off, zai resolves and still names its unset variable.
  const std::vector<Case> cases = {
      {{.fallbacks = {"kimi"}}, "kimi https://api.moonshot.ai/v1 MOONSHOT_API_KEY kimi-k3 fallback\n"},
      {{.fallbacks = {"kimi:kimi-k2.6", "work"}, .long_context = "kimi"},
       "kimi https://api.moonshot.ai/v1 MOONSHOT_API_KEY kimi-k2.6 fallback\n"
       "work https://llm.example.test/v1 WORK_KEY vendor/model fallback\n"
       "kimi:kimi-k3 https://api.moonshot.ai/v1 MOONSHOT_API_KEY kimi-k3 long_context\n"},
      {{.fallbacks = {"work:other/model"}}, "work https://llm.example.test/v1 WORK_KEY other/model fallback\n"},
      // The launched provider's name is taken: the same provider with another model goes by both.
      {{.fallbacks = {"deepseek:deepseek-v4-flash"}},
       "deepseek:deepseek-v4-flash https://api.deepseek.com/v1 DEEPSEEK_API_KEY deepseek-v4-flash fallback\n"},
      // A local server needs no key, and its unset variable is not named.
      {{.long_context = "ollama:qwen3:8b"}, "ollama http://localhost:11434/v1 - qwen3:8b long_context\n"},
      {{.fallbacks = {"nope"}}, "usage error: fallback \"nope\" is neither a saved profile nor a built-in provider"},
      {{.long_context = "openai"},
       "usage error: long-context target \"openai\" is reached without the relay (Codex's own API); only a provider "
       "the relay translates for can take requests"},
      {{.fallbacks = {"team"}},
       "usage error: fallback \"team\" is a profile of the remote relay https://relay.example.test; only what this "
       "machine's relay reaches can take requests"},
      {{.fallbacks = {"custom"}},
       "usage error: fallback \"custom\" needs an upstream; save a profile with `varnel NAME config --provider custom "
       "--upstream URL` and name that"},
      {{.fallbacks = {"bare"}},
       "usage error: fallback \"bare\" names no upstream URL; configure it with `varnel bare config --upstream URL`"},
      {{.fallbacks = {"ollama"}}, "usage error: fallback \"ollama\" names no model; give one: ollama:MODEL"},
      {{.fallbacks = {"kimi:"}}, "usage error: fallback \"kimi:\": the model after ':' is empty; give one, or leave out the ':'"},
      {{.fallbacks = {"kimi", "kimi:kimi-k3"}},
       "usage error: fallback \"kimi:kimi-k3\" names an upstream and model the relay already has"},
      {{.fallbacks = {"kimi", "zai"}},
       "other error: fallback zai: ZAI_API_KEY is not set; export ZAI_API_KEY=… (or name another variable: varnel "
       "zai config --api-key-env NAME)"},
      {{.fallbacks = {"kimi", "zai"}, .check_keys = false},
       "kimi https://api.moonshot.ai/v1 MOONSHOT_API_KEY kimi-k3 fallback\n"
       "zai https://api.z.ai/api/paas/v4 ZAI_API_KEY glm-5.2 fallback\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& f : c.request.fallbacks) trace += " --fallback " + f;
    if (c.request.long_context) trace += " --long-context " + *c.request.long_context;
    // The cases share one expectation, so a failure needs its request spelled out, such as "
    // --fallback kimi --fallback zai".
    SCOPED_TRACE(trace);
    EXPECT_EQ(outcome(c.request), c.expected);
  }
}

TEST_F(RouteTargets, AnEmptyKeyVariableIsRefusedAsTheLaunchsOwnWouldBe) {
  // This replaces the key from SetUp. Set but empty is reported as "is empty", where a missing
  // variable gives "is not set"; both are other errors, not usage errors.
  env.set("MOONSHOT_API_KEY", "");
  EXPECT_EQ(outcome({.fallbacks = {"kimi"}}),
            "other error: fallback kimi: MOONSHOT_API_KEY is empty; export MOONSHOT_API_KEY=… (or name another "
            "variable: varnel kimi config --api-key-env NAME)");
}

TEST_F(RouteTargets, NoTargetsReadNoConfiguration) {
  ASSERT_TRUE(write_file(sandbox.root / "config.toml", "this is not TOML"));
  EXPECT_EQ(outcome({}), "");
  // The same file must fail once a target is named, which shows that the empty result above came
  // from not reading it. Only the error's kind is checked, so the parser's wording may change.
  EXPECT_NE(outcome({.fallbacks = {"kimi"}}).find("other error: "), std::string::npos);
}

}  // namespace route_target_test
}  // namespace varnel
