// `varnel models` and the launch's use of the provider's list, as a user runs them: the real relay
// built beside varnel in front of a scripted upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fake_upstream.h"
#include "harness.h"

namespace varnel::testing {
namespace models_test {

using brellix::testing::FakeUpstream;
using brellix::testing::Reply;
using nlohmann::json;
using ::testing::HasSubstr;

// Two ids here are also in varnel's own table (kimi-k3, kimi-k2.6) and two are not, so a merge
// with the four table models gives six rows. The two with supports_image_in true cover both kinds:
// one in the table, one only listed.
const json moonshot_list = json::parse(R"([
  {"id":"kimi-k3","object":"model","context_length":1048576,"supports_image_in":false},
  {"id":"kimi-k2.6","object":"model","context_length":262144,"supports_image_in":true},
  {"id":"moonshot-v1-8k-vision-preview","object":"model","context_length":8192,"supports_image_in":true},
  {"id":"moonshot-v1-8k","object":"model","context_length":8192,"supports_image_in":false}
])");

// A home where varnel has not run yet may have no state folder, and a directory_iterator on a
// missing path throws; the early return makes that case an empty list.
std::vector<std::filesystem::path> list_caches(const UserHome& sandbox) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(sandbox.state)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.state)) {
    // Matched by prefix alone, so the tests do not depend on how the rest of the file name is
    // formed.
    if (entry.path().filename().string().starts_with("model-list-kimi-")) out.push_back(entry.path());
  }
  return out;
}

// Counts by path, so any other request a launch causes at the upstream leaves the number alone.
size_t list_requests(const FakeUpstream& upstream) {
  auto requests = upstream.requests();
  return static_cast<size_t>(
      std::ranges::count_if(requests, [](const auto& request) { return request.path == "/v1/models"; }));
}

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.set_env("TEST_KEY", "sk-models-cli");
    sandbox.add_fixture("codex", "fake_codex");
    sandbox.set_env("FAKE_CODEX_RECORD", (sandbox.root / "codex-runs.jsonl").string());
  }

  // Shared by models() and launch() so that both name the same provider, upstream and port. That
  // is what lets a list cached by one be found by the other.
  std::vector<std::string> provider_args() const {
    return {"--provider", "kimi", "--upstream", upstream.base_url(), "--api-key-env", "TEST_KEY",
            "--port", std::to_string(port)};
  }

  RunResult models(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"models"};
    for (const auto& word : provider_args()) args.push_back(word);
    args.insert(args.end(), more.begin(), more.end());
    return sandbox.run(args);
  }

  RunResult launch() const {
    std::vector<std::string> args = {"run"};
    for (const auto& word : provider_args()) args.push_back(word);
    return sandbox.run(args);
  }

  // The file name carries the port, hence the fixture's one fixed port. With exceptions off, text
  // that does not parse becomes a discarded value; indexing that by "models" then throws and fails
  // the calling test.
  json launch_catalog() const {
    return json::parse(slurp(sandbox.state / ("models-kimi-" + std::to_string(port) + ".json")), nullptr, false);
  }

  // The upstream outlives the sandbox, whose end stops the relay that talks to it.
  FakeUpstream upstream{[](const json&, size_t) { return Reply{}; }};
  UserHome sandbox;
  // Picked once per test: every run in a test must reach the same relay and catalog file.
  uint16_t port = free_port();
};

TEST_F(ModelsTest, MergesTheTableWithTheProvidersListAndCachesIt) {
  upstream.serve_get([](const std::string&, size_t) { return brellix::testing::model_list(moonshot_list); });

  RunResult first = models();
  ASSERT_EQ(first.status, 0) << first.err;
  // Table models come first in the table's order, then the ids only the provider lists, in the
  // provider's order. The two kimi-k2.7-code rows are absent from the list, so their 256000 and
  // "no" come from the table alone.
  const std::string table =
      "ID                               CONTEXT  IMAGES  SOURCE\n"
      "kimi-k3                          1048576  no      table, listed\n"
      "kimi-k2.7-code                    256000  no      table\n"
      "kimi-k2.7-code-highspeed          256000  no      table\n"
      "kimi-k2.6                         262144  yes     table, listed\n"
      "moonshot-v1-8k-vision-preview       8192  yes     listed\n"
      "moonshot-v1-8k                      8192  no      listed\n";
  EXPECT_EQ(first.out, "kimi models at " + upstream.base_url() + "\n" + table);
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].authorization, "Bearer sk-models-cli");

  // Kept per provider and upstream, for the user alone, without the key.
  auto caches = list_caches(sandbox);
  ASSERT_EQ(caches.size(), 1u);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0600 and
  // not merely include it.
  struct stat info {};
  ASSERT_EQ(::stat(caches[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(caches[0]).find("sk-models-cli"), std::string::npos);

  // Same rows, but the heading now says the list is cached, and the upstream's request count stays
  // at one.
  RunResult cached = models();
  EXPECT_EQ(cached.out, "kimi models at " + upstream.base_url() + " (cached list)\n" + table);
  EXPECT_EQ(upstream.requests().size(), 1u);

  // Equal to the first output, heading included, so the list was not taken from the cache; the
  // second request at the upstream confirms it.
  RunResult refreshed = models({"--refresh"});
  EXPECT_EQ(refreshed.out, first.out);
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST_F(ModelsTest, JsonSaysEachModelsWindowAndInput) {
  upstream.serve_get([](const std::string&, size_t) { return brellix::testing::model_list(moonshot_list); });
  RunResult result = models({"--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Six models again: index 2 is one only the table has, index 4 one only the provider lists, so
  // in_table and listed are checked both ways round. fetched_at changes from run to run, so only
  // its type is fixed.
  json document = json::parse(result.out);
  EXPECT_EQ(document["provider"], "kimi");
  EXPECT_EQ(document["upstream"], upstream.base_url());
  EXPECT_TRUE(document["fetched_at"].is_number_integer());
  ASSERT_EQ(document["models"].size(), 6u);
  EXPECT_EQ(document["models"][2], json::parse(R"({"id":"kimi-k2.7-code-highspeed","context_window":256000,
      "input_modalities":["text"],"in_table":true,"listed":false})"));
  EXPECT_EQ(document["models"][4], json::parse(R"({"id":"moonshot-v1-8k-vision-preview","context_window":8192,
      "input_modalities":["text","image"],"in_table":false,"listed":true})"));
}

TEST_F(ModelsTest, ARefusalIsOneLineWithTheUpstreamsStatus) {
  struct Case {
    std::optional<Reply> reply;  ///< none: the upstream has no models route
    std::string error;
  };
  // A 401 points at the key's variable by name, a 404 is read as having no list, and a 503 is
  // reported as it came, with the provider's own message.
  const Case cases[] = {
      {brellix::testing::error_reply(401, "Invalid Authentication"),
       "Error: kimi: the provider refused the API key (its /models answered 401: Invalid Authentication); check "
       "TEST_KEY\n"},
      {std::nullopt, "Error: kimi: the provider lists no models (its /models answered 404: no route for GET /v1/models)\n"},
      {brellix::testing::error_reply(503, "overloaded"), "Error: kimi: the provider's /models answered 503: overloaded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case gets its own upstream and home, so no cached list or running relay of an earlier
    // case can answer. The upstream is declared first, so it is destroyed last, as in the fixture.
    FakeUpstream refusing([](const json&, size_t) { return Reply{}; });
    // Without a handler the fake upstream gives its own 404, whose "no route" text is the one the
    // second case expects.
    if (c.reply) refusing.serve_get([&](const std::string&, size_t) { return *c.reply; });
    UserHome home;
    home.set_env("TEST_KEY", "sk-models-cli");
    RunResult result = home.run({"models", "--provider", "kimi", "--upstream", refusing.base_url(), "--api-key-env",
                                 "TEST_KEY", "--port", std::to_string(free_port())});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.error);
  }
}

TEST_F(ModelsTest, ALaunchWithAWarmCacheAsksForNoList) {
  upstream.serve_get([](const std::string&, size_t) { return brellix::testing::model_list(moonshot_list); });
  ASSERT_EQ(models().status, 0);
  ASSERT_EQ(list_requests(upstream), 1u);

  RunResult launched = launch();
  ASSERT_EQ(launched.status, 0) << launched.err;
  // Asked again, the relay and upstream answer in order: a list request of the launch, had there
  // been one, would be in before this one.
  ASSERT_EQ(models({"--refresh"}).status, 0);
  // One request from the first models() and one from --refresh; a third would be the launch's own.
  EXPECT_EQ(list_requests(upstream), 2u);

  json catalog = launch_catalog();
  std::vector<std::string> slugs;
  for (const json& entry : catalog["models"]) slugs.push_back(entry["slug"]);
  EXPECT_THAT(slugs, ::testing::ElementsAre("kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6",
                                            "moonshot-v1-8k-vision-preview", "moonshot-v1-8k"));
  // A braced pair of plain strings makes a JSON array; nlohmann builds an object only when each
  // element is itself a key and value pair.
  EXPECT_EQ(catalog["models"][4]["input_modalities"], json({"text", "image"}));
  EXPECT_EQ(catalog["models"][4]["context_window"], 8192);
}

TEST_F(ModelsTest, ALaunchWithAColdCacheGoesOnAndFetchesTheListBeside) {
  upstream.serve_get([](const std::string&, size_t) { return brellix::testing::model_list(moonshot_list); });
  RunResult launched = launch();
  ASSERT_EQ(launched.status, 0) << launched.err;
  // This launch's catalog had no list to go by: the table alone.
  EXPECT_EQ(launch_catalog()["models"].size(), 4u);
  // The launch does not wait for the list, so the request may arrive after varnel has returned;
  // hence a wait of up to 20 seconds rather than an immediate count.
  EXPECT_TRUE(upstream.wait_requests(1, std::chrono::seconds(20)));
  EXPECT_EQ(list_requests(upstream), 1u);
}

}  // namespace models_test
}  // namespace varnel::testing
