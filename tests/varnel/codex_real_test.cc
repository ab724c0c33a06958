// Against the real Codex CLI, installed once into the test cache by install-codex.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog.h"
#include "codex.h"
#include "launch_plan.h"
#include "files.h"
#include "harness.h"
#include "net.h"
#include "process.h"
#include "toml_value.h"


namespace varnel {
namespace codex_real_test {

using nlohmann::json;

// The real Codex with a home of its own, removed afterwards. HOME, CODEX_HOME and VARNEL_STATE_DIR
// are set for this process while a test runs, since the catalog is written from within it.
class RealCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, since the next line needs an installed Codex to take the path from.
    REQUIRE_REAL_CODEX();
    codex_ = testing::real_codex().path;
    root_ = sandbox_.root;
    std::filesystem::create_directories(root_ / "codex-home");
    env_.set("HOME", sandbox_.home.string());
    env_.set("CODEX_HOME", (root_ / "codex-home").string());
    env_.set("VARNEL_STATE_DIR", sandbox_.state.string());
  }

  // Runs the real Codex, bounded so that a Codex waiting on something never hangs the suite.
  Output run(std::vector<std::string> argv, EnvPairs env = {}) {
    // The first operand of timeout is the limit in seconds, ahead of the command it runs. When the
    // time is up, timeout itself exits with 124, which the caller sees as a failed status.
    argv.insert(argv.begin(), "30");
    auto output = run_captured({.program = "timeout", .args = std::move(argv), .env = std::move(env), .search_path = true});
    EXPECT_TRUE(output) << output.error().report();
    // A failed start is already recorded above. The made-up status of -1 lets callers go on to
    // their own checks without reading an empty result.
    return output ? std::move(*output) : Output{ExitStatus(-1), "", ""};
  }

  // Members are destroyed in reverse order, so env_ goes before the sandbox_ whose paths it was
  // given.
  testing::UserHome sandbox_{testing::real_codex_home_parent()};
  testing::ScopedEnv env_;
  std::string codex_;
  std::filesystem::path root_;
};

// Keeps the order of the catalog, so comparing two results also compares their order. at() throws
// on a missing key, so a malformed entry fails the test instead of shortening the list.
std::vector<std::string> slugs(const json& catalog) {
  std::vector<std::string> out;
  for (const auto& entry : catalog.at("models")) out.push_back(entry.at("slug"));
  return out;
}

TEST_F(RealCodex, ListsExactlyTheModelsOfTheWrittenCatalog) {
  ProviderProfile kimi{.name = "kimi", .upstream = "https://upstream.invalid/v1", .api_key_env = "MOONSHOT_API_KEY"};
  auto path = write_provider_model_catalog(codex_, kimi, 4444, "my.model-1");
  ASSERT_TRUE(path) << path.error().report();
  // The result has two layers: an error if writing failed, and an empty value if there is no
  // catalog. Both are ruled out before **path is read.
  ASSERT_TRUE(*path);
  auto written = read_file(**path);
  ASSERT_TRUE(written);
  json catalog = json::parse(*written);
  // json keeps object keys sorted, so dumping the parsed text gives the same bytes only if the
  // file already has this layout, without a newline at the end.
  EXPECT_EQ(*written, catalog.dump(2)) << "not the two-space layout with sorted keys";
  std::vector<std::string> expected = slugs(catalog);
  ASSERT_EQ(expected.size(), 5u);
  // The requested id is not one of the provider's own models here, so it is added after the other
  // four.
  EXPECT_EQ(expected.back(), "my.model-1");

  // Codex reads the value of -c as TOML, so the path has to be quoted and escaped as a TOML
  // string.
  Output listed = run({codex_, "debug", "models", "-c", "model_catalog_json=" + toml_value::string((**path).string())});
  ASSERT_TRUE(listed.status.success()) << listed.status.describe() << "\n" << listed.err;
  // With exceptions turned off, bad JSON comes back as a discarded value, and the test can show
  // the start of what Codex printed.
  json shown = json::parse(listed.out, nullptr, false);
  ASSERT_FALSE(shown.is_discarded()) << listed.out.substr(0, 500);
  EXPECT_EQ(slugs(shown), expected);
}

// The fake endpoint listens on the port where the launch expects its local relay, so Codex talks
// to it directly. The upstream host ends in .invalid, a reserved domain that does not resolve.
TEST_F(RealCodex, RelayLaunchRunsToTheEndAgainstAResponsesEndpoint) {
  uint16_t port = testing::free_port();
  std::filesystem::path requests = root_ / "requests.txt";
  const std::string answer = "PONG from the stand-in endpoint";
  auto endpoint = Child::spawn(
      {.program = testing::fixture_path("fake_responses").string(),
       .args = {std::to_string(port), requests.string(), answer}});
  ASSERT_TRUE(endpoint) << endpoint.error().report();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // spawn can return before the endpoint is listening. Polling every 10 ms for up to 5 seconds
  // avoids a fixed sleep, and if the time runs out, the Codex run below fails.
  while (!probe_port(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Built by hand and not through resolve, so the key is filled in here and DEEPSEEK_API_KEY need
  // not be set.
  ProviderProfile deepseek{.name = "deepseek", .upstream = "https://upstream.invalid/v1",
                           .api_key_env = "DEEPSEEK_API_KEY", .api_key = "sk-varnel-test", .key = "sk-varnel-test"};
  auto catalog = write_provider_model_catalog(codex_, deepseek, port, "deepseek-v4-pro");
  ASSERT_TRUE(catalog && *catalog);
  auto command = codex_command({.provider = deepseek,
                                .model = "deepseek-v4-pro",
                                .context_window = 1000000,
                                .port = port,
                                .codex_args = {"exec", "--skip-git-repo-check", "Say PONG"}},
                               codex_, false, (**catalog).string());

  Output ran = run(command.argv, command.env);
  EXPECT_TRUE(ran.status.success()) << ran.status.describe() << "\n" << ran.err;
  EXPECT_THAT(ran.out, ::testing::HasSubstr(answer));
  auto received = read_file(requests);
  ASSERT_TRUE(received);
  // The path is the /v1 of the base URL plus /responses; the space after it marks the end of the
  // path in the request line.
  EXPECT_THAT(*received, ::testing::HasSubstr("POST /v1/responses "));
  // Header names are case-insensitive in HTTP, so either first letter will do. The line ending
  // makes sure that nothing follows the key.
  EXPECT_THAT(*received, ::testing::ContainsRegex("[Aa]uthorization: Bearer sk-varnel-test\r\n"));
  EXPECT_THAT(*received, ::testing::HasSubstr(R"("model":"deepseek-v4-pro")"));
  // The catalog entry gives the classic tools, not the JavaScript `exec` of Codex's first model.
  EXPECT_THAT(*received, ::testing::HasSubstr(R"("name":"exec_command")"));
  EXPECT_THAT(*received, ::testing::HasSubstr(R"("name":"apply_patch")"));
  // The closing quote matters: "exec" with its quotes does not match "exec_command", which is
  // expected above.
  EXPECT_THAT(*received, ::testing::Not(::testing::HasSubstr(R"("name":"exec")")));
}

// A model no table knows gets an entry of its own: no fallback metadata, and apply_patch on offer.
TEST_F(RealCodex, CustomModelHasMetadataAndApplyPatch) {
  uint16_t port = testing::free_port();
  std::filesystem::path requests = root_ / "requests.txt";
  auto endpoint = Child::spawn({.program = testing::fixture_path("fake_responses").string(),
                                .args = {std::to_string(port), requests.string(), "custom answer"}});
  ASSERT_TRUE(endpoint) << endpoint.error().report();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!probe_port(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProviderProfile custom{.name = "custom", .upstream = "https://upstream.invalid/v1", .api_key_env = "K",
                         .api_key = "sk-varnel-test", .key = "sk-varnel-test"};
  auto catalog = write_provider_model_catalog(codex_, custom, port, "vendor/model-x");
  ASSERT_TRUE(catalog && *catalog);
  // No context_window is given, so what Codex knows about this model has to come from the catalog
  // entry.
  auto command = codex_command({.provider = custom,
                                .model = "vendor/model-x",
                                .port = port,
                                .codex_args = {"exec", "--skip-git-repo-check", "Say it"}},
                               codex_, false, (**catalog).string());
  Output ran = run(command.argv, command.env);
  EXPECT_TRUE(ran.status.success()) << ran.status.describe() << "\n" << ran.err;
  // Codex can finish with fallback metadata and still exit with 0, so the warning has to be looked
  // for in its error output.
  EXPECT_THAT(ran.err, ::testing::Not(::testing::HasSubstr("Defaulting to fallback metadata")));
  auto received = read_file(requests);
  ASSERT_TRUE(received);
  EXPECT_THAT(*received, ::testing::HasSubstr(R"("name":"apply_patch")"));
}

}  // namespace codex_real_test
}  // namespace varnel
