#include <gtest/gtest.h>

#include <cstdlib>

#include "provider.h"

namespace varnel {
namespace {

TEST(Provider, NamesAreTrimmedAndLoweredForLookups) {
  for (std::string_view name : {"DeepSeek", " deepseek\t", "DEEPSEEK\u00a0", "\u2003DeepSeek"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(default_model(name), "deepseek-v4-pro");
    EXPECT_EQ(provider_models(name).size(), 2u);
    EXPECT_TRUE(is_builtin_provider(name));
  }
  EXPECT_FALSE(is_builtin_provider("dash scope"));
  EXPECT_FALSE(is_builtin_provider(""));
  EXPECT_FALSE(is_builtin_provider("anthropic"));
  EXPECT_TRUE(is_builtin_provider("custom"));
}

TEST(Provider, SharedEntriesAndTables) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> model;
    size_t rows;
    std::string_view api_key_env;
  };
  const Case cases[] = {
      {"openai", "gpt-5.5", 0, "OPENAI_API_KEY"},      {"deepseek", "deepseek-v4-pro", 2, "DEEPSEEK_API_KEY"},
      {"Z", "glm-5.2", 1, "ZAI_API_KEY"},              {"zai", "glm-5.2", 1, "ZAI_API_KEY"},
      {"kimi", "kimi-k3", 4, "MOONSHOT_API_KEY"},      {"moonshot", "kimi-k3", 4, "MOONSHOT_API_KEY"},
      {"qwen", "qwen3.7-max", 3, "DASHSCOPE_API_KEY"}, {"dashscope", "qwen3.7-max", 3, "DASHSCOPE_API_KEY"},
      {"mistral", "mistral-medium-3-5+2", 3, "MISTRAL_API_KEY"},
      {"groq", "openai/gpt-oss-120b", 4, "GROQ_API_KEY"},
      {"xai", "grok-4.3", 2, "XAI_API_KEY"},           {"grok", "grok-4.3", 2, "XAI_API_KEY"},
      {"openrouter", "openrouter/auto", 1, "OPENROUTER_API_KEY"},
      {"custom", std::nullopt, 0, "OPENAI_API_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_model(c.name), c.model);
    EXPECT_EQ(provider_models(c.name).size(), c.rows);
    auto defaults = provider_defaults(normalize_provider_name(c.name));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->api_key_env, c.api_key_env);
    EXPECT_TRUE(defaults->upstream.starts_with("https://"));
    EXPECT_FALSE(defaults->upstream.ends_with("/"));
  }
  EXPECT_EQ(provider_defaults("custom")->upstream, provider_defaults("openrouter")->upstream);
  EXPECT_EQ(provider_defaults("qwen")->upstream, "https://dashscope-intl.aliyuncs.com/compatible-mode/v1");
  EXPECT_EQ(provider_models("groq")[2].context_window, 131072u);
  EXPECT_EQ(provider_models("kimi")[1].id, "kimi-k2.7-code");
}

TEST(Provider, DefaultsWantANormalizedName) {
  auto defaults = provider_defaults("DeepSeek");
  ASSERT_FALSE(defaults);
  EXPECT_EQ(defaults.error().message(),
            "unknown provider \"DeepSeek\"; use --upstream/--api-key-env with --provider custom");
}

TEST(Provider, Resolve) {
  auto kimi = ProviderProfile::resolve({.provider = "  KIMI "});
  ASSERT_TRUE(kimi);
  EXPECT_EQ(kimi->name, "kimi");
  EXPECT_EQ(kimi->upstream, "https://api.moonshot.ai/v1");
  EXPECT_EQ(kimi->api_key_env, "MOONSHOT_API_KEY");

  auto custom = ProviderProfile::resolve({.provider = "custom", .upstream = "", .api_key_env = "MY_KEY"});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->upstream, "");
  EXPECT_EQ(custom->api_key_env, "MY_KEY");

  auto unknown = ProviderProfile::resolve({.provider = "Foo\" ", .upstream = "https://x/v1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown provider \"foo\\\"\"; use --upstream/--api-key-env with --provider custom");
}

TEST(Provider, ApiKeyValue) {
  ProviderProfile profile{.name = "deepseek", .upstream = "u", .api_key_env = "VARNEL_TEST_KEY_VAR"};
  ::unsetenv("VARNEL_TEST_KEY_VAR");
  EXPECT_EQ(profile.api_key_value(), std::nullopt);
  ::setenv("VARNEL_TEST_KEY_VAR", "", 1);
  EXPECT_EQ(profile.api_key_value(), "");
  ::setenv("VARNEL_TEST_KEY_VAR", "\xff", 1);
  EXPECT_EQ(profile.api_key_value(), std::nullopt);
  ::setenv("VARNEL_TEST_KEY_VAR", "from-env", 1);
  EXPECT_EQ(profile.api_key_value(), "from-env");
  profile.api_key = "explicit";
  EXPECT_EQ(profile.api_key_value(), "explicit");
  ::unsetenv("VARNEL_TEST_KEY_VAR");
}

}  // namespace
}  // namespace varnel
