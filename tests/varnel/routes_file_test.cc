// The routes file a relay of several upstreams reads: its exact bytes.
#include "routes_file.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace varnel {
namespace routes_file_test {

RouteTarget target(std::string name, ProviderArgs args, std::optional<std::string> model, RouteRole role,
                   std::vector<ListedModel> listed = {}) {
  return RouteTarget{.name = std::move(name), .role = role, .typed = args.provider,
                     .provider = *ProviderProfile::resolve(args), .model = std::move(model), .listed = std::move(listed)};
}

class RoutesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("DEEPSEEK_API_KEY", "sk-never-written");
    env.set("MOONSHOT_API_KEY", "sk-nor-this");
    env.unset("VLLM_API_KEY");
  }
  testing::ScopedEnv env;
};

TEST_F(RoutesFile, ListsTheLaunchedProviderThenItsTargetsWithoutAKey) {
  std::vector<RouteTarget> routes = {
      target("deepseek", {.provider = "deepseek"}, "deepseek-v4-pro", RouteRole::Fallback),
      // The cached list adds its ids after the table's; the target's own model comes last when neither has it.
      target("kimi", {.provider = "kimi"}, "kimi-k9-preview", RouteRole::Fallback,
             {{.id = "kimi-k3"}, {.id = "moonshot-v1-8k"}}),
      target("work", {.provider = "custom", .upstream = "https://llm.example.test/v1", .api_key_env = "WORK_KEY"},
             "vendor/\"quoted\"", RouteRole::Fallback),
      target("vllm", {.provider = "vllm"}, "qwen3:8b", RouteRole::LongContext),
  };
  // Only a provider whose row names its quirk set explicitly carries one.
  routes[0].provider.quirks = "deepseek";
  std::string text = routes_file_text(routes, 0.85);
  EXPECT_EQ(text,
            "long_context_at = 0.85\n"
            "\n"
            "[[upstream]]\n"
            "name = \"deepseek\"\n"
            "url = \"https://api.deepseek.com/v1\"\n"
            "key_env = \"DEEPSEEK_API_KEY\"\n"
            "model = \"deepseek-v4-pro\"\n"
            "models = [\"deepseek-v4-pro\", \"deepseek-v4-flash\"]\n"
            "quirks = \"deepseek\"\n"
            "role = \"fallback\"\n"
            "\n"
            "[[upstream]]\n"
            "name = \"kimi\"\n"
            "url = \"https://api.moonshot.ai/v1\"\n"
            "key_env = \"MOONSHOT_API_KEY\"\n"
            "model = \"kimi-k9-preview\"\n"
            "models = [\"kimi-k3\", \"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\", \"moonshot-v1-8k\", "
            "\"kimi-k9-preview\"]\n"
            "role = \"fallback\"\n"
            "\n"
            "[[upstream]]\n"
            "name = \"work\"\n"
            "url = \"https://llm.example.test/v1\"\n"
            "key_env = \"WORK_KEY\"\n"
            "model = \"vendor/\\\"quoted\\\"\"\n"
            "models = [\"vendor/\\\"quoted\\\"\"]\n"
            "role = \"fallback\"\n"
            "\n"
            "[[upstream]]\n"
            "name = \"vllm\"\n"
            "url = \"http://localhost:8000/v1\"\n"
            "model = \"qwen3:8b\"\n"
            "models = [\"qwen3:8b\"]\n"
            "role = \"long_context\"\n");
  EXPECT_EQ(text.find("sk-"), std::string::npos);
}

TEST_F(RoutesFile, WithoutAShareTheFileStartsAtItsFirstUpstream) {
  env.set("VLLM_API_KEY", "");
  // A local server whose key variable is empty gets no key: the relay reads an empty variable as
  // unset, and would refuse to start on a variable named but empty.
  std::vector<RouteTarget> routes = {
      target("vllm", {.provider = "vllm"}, std::nullopt, RouteRole::Fallback),
      target("kimi", {.provider = "kimi"}, "kimi-k3", RouteRole::None),
  };
  EXPECT_EQ(routes_file_text(routes, std::nullopt),
            "[[upstream]]\n"
            "name = \"vllm\"\n"
            "url = \"http://localhost:8000/v1\"\n"
            "role = \"fallback\"\n"
            "\n"
            "[[upstream]]\n"
            "name = \"kimi\"\n"
            "url = \"https://api.moonshot.ai/v1\"\n"
            "key_env = \"MOONSHOT_API_KEY\"\n"
            "model = \"kimi-k3\"\n"
            "models = [\"kimi-k3\", \"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\"]\n"
            "role = \"none\"\n");
}

}  // namespace routes_file_test
}  // namespace varnel
