/*
 * Checks the built-in provider table at two levels: the free lookup functions, and
 * ProviderProfile::resolve, which turns a user's choices into an upstream, a key variable and a
 * key. Model lookups accept an untidy name, while provider_defaults wants one that is already
 * normalized, and resolve normalizes before it looks up the row. Key tests work on real
 * environment variables, which have to be set before resolve runs because the profile keeps what
 * it read then. check_key comes last and says whether that profile has the key it needs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "harness.h"
#include "provider.h"

#include <optional>
#include <string>
#include <vector>

namespace varnel {
namespace provider_test {

TEST(Provider, NamesAreTrimmedAndLoweredForLookups) {
  // The ends are trimmed of more than ASCII blanks: U+00A0 and U+2003 go as well as the space and
  // the tab.
  for (std::string_view name : {"DeepSeek", " deepseek\t", "DEEPSEEK\u00a0", "\u2003DeepSeek"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(default_model(name), "deepseek-v4-pro");
    EXPECT_EQ(provider_models(name).size(), 2u);
    EXPECT_TRUE(is_builtin_provider(name));
  }
  // Blanks inside a name stay, so "dash scope" is not joined into the known name dashscope.
  EXPECT_FALSE(is_builtin_provider("dash scope"));
  EXPECT_FALSE(is_builtin_provider(""));
  EXPECT_FALSE(is_builtin_provider("anthropic"));
  EXPECT_TRUE(is_builtin_provider("custom"));
}

// What must hold for every row of the provider table, rather than the rows themselves.
TEST(Provider, EveryBuiltInEntryIsWellFormed) {
  for (std::string_view name : builtin_provider_names()) {
    SCOPED_TRACE(name);
    // resolve looks rows up by normalized name, so a row spelled with a capital or an outer blank
    // could not be reached through it.
    EXPECT_EQ(normalize_provider_name(name), name) << "built-in names are already normalized";
    EXPECT_TRUE(is_builtin_provider(name));
    auto defaults = provider_defaults(name);
    ASSERT_TRUE(defaults) << defaults.error().message();
    // A server on the user's machine is reached over plain HTTP, and may want no key at all.
    const bool local = server_start_command(name).has_value();
    EXPECT_TRUE(defaults->upstream.starts_with(local ? "http://localhost:" : "https://")) << defaults->upstream;
    EXPECT_FALSE(defaults->upstream.ends_with("/")) << defaults->upstream;
    // A local row may leave the variable name empty, as ollama does, and then skips the suffix
    // check; vllm names VLLM_API_KEY and is held to it. The character check below passes an empty
    // name too, since all_of is true for an empty range.
    if (!local || !defaults->api_key_env.empty()) {
      EXPECT_TRUE(defaults->api_key_env.ends_with("_API_KEY")) << defaults->api_key_env;
    }
    EXPECT_TRUE(std::ranges::all_of(defaults->api_key_env, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }))
        << defaults->api_key_env;

    auto models = provider_models(name);
    // The table cannot know what a custom or local server offers, so such a row must give no
    // default model and an empty list. The continue keeps these rows away from the checks that
    // demand a default.
    if (name == "custom" || local) {
      EXPECT_EQ(default_model(name), std::nullopt);
      EXPECT_TRUE(models.empty());
      continue;
    }
    ASSERT_TRUE(default_model(name)) << "every named provider has a default model";
    EXPECT_FALSE(default_model(name)->empty());
    // A row may have a default model and still list none, hence the guard before models[0].
    if (!models.empty()) EXPECT_EQ(models[0].id, *default_model(name)) << "the default model comes first";
    // insert().second is false for an id that is already in the set, which is how a repeated model
    // shows up.
    std::set<std::string_view> ids;
    for (const auto& model : models) {
      EXPECT_TRUE(ids.insert(model.id).second) << "model listed twice: " << model.id;
      EXPECT_FALSE(model.display_name.empty()) << model.id;
      EXPECT_GT(model.context_window, 0u) << model.id;
    }
  }
}

TEST(Provider, AliasesShareOneRow) {
  const std::pair<std::string_view, std::string_view> aliases[] = {
      {"z", "zai"}, {"kimi", "moonshot"}, {"qwen", "dashscope"}, {"xai", "grok"}};
  for (const auto& [name, alias] : aliases) {
    SCOPED_TRACE(std::string(name) + " and " + std::string(alias));
    auto defaults = provider_defaults(name), alias_defaults = provider_defaults(alias);
    ASSERT_TRUE(defaults && alias_defaults);
    EXPECT_EQ(defaults->upstream, alias_defaults->upstream);
    EXPECT_EQ(defaults->api_key_env, alias_defaults->api_key_env);
    EXPECT_EQ(default_model(name), default_model(alias));
    // Comparing the data() pointers asks for the very same list in memory; an equal copy kept in a
    // second row would fail here.
    EXPECT_EQ(provider_models(name).data(), provider_models(alias).data());
    EXPECT_EQ(provider_models(name).size(), provider_models(alias).size());
  }
  // Providers that are not aliases of each other send their keys to different hosts.
  std::set<std::string_view> upstreams;
  // One name from each alias pair is enough. Adding both "kimi" and "moonshot" would make the
  // second insert fail, and "custom" is left out because it shares OpenRouter's upstream.
  for (std::string_view name : {"openai", "deepseek", "zai", "kimi", "qwen", "mistral", "groq", "xai", "openrouter"}) {
    EXPECT_TRUE(upstreams.insert(provider_defaults(name)->upstream).second) << name;
  }
  // A custom provider without --upstream talks to OpenRouter, with OpenAI's key variable.
  EXPECT_EQ(provider_defaults("custom")->upstream, provider_defaults("openrouter")->upstream);
  EXPECT_EQ(provider_defaults("custom")->api_key_env, "OPENAI_API_KEY");
}

TEST(Provider, DefaultsWantANormalizedName) {
  // The capitals are not folded here, although default_model("DeepSeek") finds its row. The error
  // quotes the name as it was passed.
  auto defaults = provider_defaults("DeepSeek");
  ASSERT_FALSE(defaults);
  EXPECT_EQ(defaults.error().message(),
            "unknown provider \"DeepSeek\"; use --upstream/--api-key-env with --provider custom");
}

TEST(Provider, Resolve) {
  // The name is trimmed and lowered first, so "  KIMI " becomes "kimi", and that row supplies both
  // values left out of the options.
  auto kimi = ProviderProfile::resolve({.provider = "  KIMI "});
  ASSERT_TRUE(kimi);
  EXPECT_EQ(kimi->name, "kimi");
  EXPECT_EQ(kimi->upstream, "https://api.moonshot.ai/v1");
  EXPECT_EQ(kimi->api_key_env, "MOONSHOT_API_KEY");

  // An empty upstream that was given counts as a value: it stays "" and does not fall back to the
  // row's default.
  auto custom = ProviderProfile::resolve({.provider = "custom", .upstream = "", .api_key_env = "MY_KEY"});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->upstream, "");
  EXPECT_EQ(custom->api_key_env, "MY_KEY");

  // Giving an upstream does not rescue an unknown name. The message shows the normalized name with
  // its quote escaped, so the input Foo" with a trailing blank is reported as foo\".
  auto unknown = ProviderProfile::resolve({.provider = "Foo\" ", .upstream = "https://x/v1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown provider \"foo\\\"\"; use --upstream/--api-key-env with --provider custom");
}

// The key variable is read once, when the provider is resolved; later changes are not seen.
TEST(Provider, KeyIsReadOnceAtResolution) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> given;
    std::optional<std::string> key;
    KeyState state;
  };
  // The first three rows end without a key but keep their reasons apart: unset, empty, or not
  // valid UTF-8. In the last two the given key beats the variable even when it is empty, and then
  // api_key_value() holds "" and not nullopt.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, KeyState::Unset},
      {"", std::nullopt, std::nullopt, KeyState::Empty},
      {"\xff", std::nullopt, std::nullopt, KeyState::NotUtf8},
      {"from-env", std::nullopt, "from-env", KeyState::Present},
      {"from-env", "explicit", "explicit", KeyState::Given},
      {"from-env", "", "", KeyState::GivenEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)") + " / " + c.given.value_or("(none)"));
    testing::ScopedEnv env;
    if (c.variable) {
      env.set("VARNEL_TEST_KEY_VAR", *c.variable);
    } else {
      env.unset("VARNEL_TEST_KEY_VAR");
    }
    auto profile = ProviderProfile::resolve(
        {.provider = "deepseek", .upstream = "u", .api_key_env = "VARNEL_TEST_KEY_VAR", .api_key = c.given});
    ASSERT_TRUE(profile);
    // Every row gets this text after resolve, so the row that began with an unset variable must
    // still report no key.
    env.set("VARNEL_TEST_KEY_VAR", "changed-later");
    EXPECT_EQ(profile->api_key_value(), c.key);
    EXPECT_EQ(profile->key_state, c.state);
  }
}

// Servers on the user's own machine: no key unless one is named, and vLLM's variable when it is set.
TEST(Provider, LocalServersNeedNoKeyUnlessOneIsNamedOrSet) {
  struct Case {
    std::string provider;
    std::optional<std::string> api_key_env;
    std::string upstream, key_env;
    bool key_required;
  };
  // Having a key variable does not make the key required: vllm brings VLLM_API_KEY from its row
  // and stays at false, while ollama turns to true once the user names MY_OLLAMA_KEY.
  const std::vector<Case> cases = {
      {"ollama", std::nullopt, "http://localhost:11434/v1", "", false},
      {"LMStudio", std::nullopt, "http://localhost:1234/v1", "", false},
      {"llamacpp", std::nullopt, "http://localhost:8080/v1", "", false},
      {"vllm", std::nullopt, "http://localhost:8000/v1", "VLLM_API_KEY", false},
      {"ollama", "MY_OLLAMA_KEY", "http://localhost:11434/v1", "MY_OLLAMA_KEY", true},
      {"deepseek", std::nullopt, "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.api_key_env.value_or("-"));
    auto resolved = ProviderProfile::resolve({.provider = c.provider, .api_key_env = c.api_key_env});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->upstream, c.upstream);
    EXPECT_EQ(resolved->api_key_env, c.key_env);
    EXPECT_EQ(resolved->key_required, c.key_required);
    auto moved = ProviderProfile::resolve({.provider = c.provider, .upstream = "http://gpu-box:9999/v1"});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->upstream, "http://gpu-box:9999/v1");
  }
  EXPECT_EQ(server_start_command("ollama"), "ollama serve");
  EXPECT_EQ(server_start_command("deepseek"), std::nullopt);
}

TEST(Provider, KeyCheckSaysWhichVariableAndHowOut) {
  testing::ScopedEnv env;
  env.unset("VARNEL_TEST_NO_KEY");
  env.set("VARNEL_TEST_EMPTY_KEY", "");
  env.set("VARNEL_TEST_KEY", "sk-1");
  // resolve reads the variable, so the three variables above have to be prepared before a call.
  // The provider must be one that resolve accepts, because its result is used directly.
  auto check = [](std::string provider, std::optional<std::string> env, std::optional<std::string> profile) {
    auto resolved = ProviderProfile::resolve({.provider = provider, .api_key_env = env});
    auto checked = resolved->check_key(profile);
    return checked ? std::string("ok") : checked.error().message();
  };
  EXPECT_EQ(check("deepseek", "VARNEL_TEST_NO_KEY", std::nullopt),
            "VARNEL_TEST_NO_KEY is not set; export VARNEL_TEST_NO_KEY=… (or name another variable: --api-key-env NAME)");
  // With a profile name the advice changes from the plain flag to the config command of that
  // profile, here "varnel ds config".
  EXPECT_EQ(check("deepseek", "VARNEL_TEST_EMPTY_KEY", "ds"),
            "VARNEL_TEST_EMPTY_KEY is empty; export VARNEL_TEST_EMPTY_KEY=… (or name another variable: varnel ds "
            "config --api-key-env NAME)");
  EXPECT_EQ(check("deepseek", "VARNEL_TEST_KEY", std::nullopt), "ok");
  EXPECT_EQ(check("ollama", std::nullopt, std::nullopt), "ok");
  EXPECT_EQ(check("ollama", "VARNEL_TEST_NO_KEY", "ollama"),
            "VARNEL_TEST_NO_KEY is not set; export VARNEL_TEST_NO_KEY=… (or name another variable: varnel ollama "
            "config --api-key-env NAME)")
      << "a variable named for a local server is required as for any provider";
}

}  // namespace provider_test
}  // namespace varnel
