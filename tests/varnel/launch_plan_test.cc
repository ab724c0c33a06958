// A launch is planned once: the window Codex is told follows what is known of the model, and the
// command `--print-codex-command` shows is the one the launch runs.
#include "launch_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fake_upstream.h"
#include "harness.h"
#include "model_list.h"
#include "shell.h"

namespace varnel::testing {
namespace launch_plan_test {

using brellix::testing::FakeUpstream;
using brellix::testing::model_list;
using brellix::testing::Reply;
using nlohmann::json;
using ::testing::HasSubstr;

TEST(AnnouncedWindow, TypedAsGivenElseNeverMoreThanTheModelHolds) {
  struct Case {
    std::optional<uint32_t> typed;
    uint32_t configured;
    std::optional<uint32_t> known;
    uint32_t told;
  };
  // A typed window wins in both directions: 200000 stands above a model of 16384, and 8000 stands
  // below both other numbers. Without one the smaller number wins, and an unknown model leaves the
  // configured window as it is.
  const Case cases[] = {
      {std::nullopt, 128000, 1000000, 128000},  // a big model: the configured bound
      {std::nullopt, 128000, 32000, 32000},     // a small one: what it holds
      {std::nullopt, 128000, std::nullopt, 128000},
      {std::nullopt, 64000, 16384, 16384},
      {std::nullopt, 64000, 1000000, 64000},
      {200000, 128000, 16384, 200000},  // typed: the user's word, even past the model
      {8000, 128000, 1000000, 8000},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_window(c.typed, c.configured, c.known), c.told);
}

Reply chat_answer() {
  return brellix::testing::stream({brellix::testing::delta_chunk({{"role", "assistant"}, {"content", "OK"}}),
                                   brellix::testing::delta_chunk(json::object(), "stop")});
}

// An upstream that is also an Ollama: its model list, and the details of each model from `shows`.
FakeUpstream& serve_ollama(std::optional<FakeUpstream>& slot, json list, json shows) {
  FakeUpstream& server = slot.emplace([shows = std::move(shows)](const json& body, size_t) {
    // Chat requests name a model too, so they have to be told apart by their messages before the
    // body is read as a request for a model's details.
    if (body.contains("messages")) return chat_answer();
    std::string name = body.value("model", std::string());
    if (!shows.contains(name)) return brellix::testing::error_reply(404, "model '" + name + "' not found");
    Reply reply;
    reply.document = true;
    // The lambda's copy of `shows` is const, and the const operator[] requires the key to exist,
    // so the contains check above has to come first.
    reply.body = shows[name].dump();
    return reply;
  });
  server.serve_get([list = std::move(list)](const std::string& path, size_t) {
    if (path != "/v1/models") return brellix::testing::error_reply(404, "no route");
    return model_list(list);
  });
  return server;
}

// Fixture that runs the same words in print mode and as a real launch so the two commands can be
// compared. The upstream is declared last and so goes first, while the sandbox outlives the other
// members.
class LaunchPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.add_fixture("codex", "fake_codex");
    sandbox.set_env("FAKE_CODEX_RECORD", record.string());
    // Every key gets a dummy value so that no case is refused for a missing one.
    for (const char* key : {"DEEPSEEK_API_KEY", "OPENROUTER_API_KEY", "WORK_KEY", "OPENAI_API_KEY", "VARNEL_RELAY_API_KEY"}) {
      sandbox.set_env(key, "sk-test");
    }
  }

  void TearDown() override {
    // Relays outlive the command that started them, so each port handed out is stopped here, while
    // the sandbox still exists. Some ports never had a relay, and the result is ignored.
    for (uint16_t port : ports) sandbox.run({"relay", "stop", "--port", std::to_string(port)});
  }

  // Hands out a port and remembers it for TearDown; a port taken from free_port directly would not
  // be cleaned up.
  std::string new_port() { return std::to_string(ports.emplace_back(free_port())); }

  // The command print mode shows, and the one the same words launch, as the user would see them.
  std::pair<std::string, std::string> printed_and_launched(std::vector<std::string> words) {
    std::vector<std::string> print = words;
    // The option has to stand before "--", since what follows belongs to Codex: `run -- exec hi`
    // becomes `run --print-codex-command -- exec hi`. Without a "--" the search returns the end,
    // and the option is appended.
    auto end = std::ranges::find(print, "--");
    print.insert(end, "--print-codex-command");
    RunResult printed = sandbox.run(print);
    EXPECT_EQ(printed.status, 0) << printed.err;
    // Drops whatever print mode made the fake Codex record, so the count below covers the launch
    // alone.
    std::filesystem::remove(record);
    RunResult launched = sandbox.run(words);
    EXPECT_EQ(launched.status, 0) << launched.err;
    auto launches = codex_launches(record);
    // Guards the front() below against an empty list. The empty second string also makes the
    // caller's own comparison fail.
    if (launches.size() != 1) {
      ADD_FAILURE() << "expected one Codex session, got " << launches.size();
      return {printed.out, ""};
    }
    std::vector<std::string> argv = launches.front();
    // The record holds only the arguments, while the printed command begins with the program's
    // path, so the path is put back before both are compared as shell text.
    argv.insert(argv.begin(), (sandbox.bin / "codex").string());
    return {printed.out, shell_join(argv) + "\n"};
  }

  UserHome sandbox;
  std::filesystem::path record = sandbox.root / "codex-runs.jsonl";
  std::vector<uint16_t> ports;
  std::optional<FakeUpstream> upstream;
};

// Reads the digits that follow the key: in "model_context_window=65536 -c" the search stops at the
// space, five characters on, and gives "65536". If the number ends the text, substr simply stops
// there. A command without the key gives "(none)", which matches no expected window.
std::string window_of(const std::string& command) {
  const std::string key = "model_context_window=";
  size_t at = command.find(key);
  if (at == std::string::npos) return "(none)";
  at += key.size();
  return command.substr(at, command.find_first_not_of("0123456789", at) - at);
}

// The window told is the typed one as given; otherwise the profile's or the default, never more than
// the model is known to hold: from the table, the provider's cached list, or the local server.
TEST_F(LaunchPlanTest, WindowFollowsWhatIsKnownOfTheModel) {
  FakeUpstream& server = serve_ollama(upstream, json::array({{{"id", "small-local"}}}),
                                      {{"small-local", {{"parameters", "num_ctx 16384"}}}});
  const std::string url = server.base_url();
  {
    // OpenRouter lists a model of 32k; the cached list is what a launch reads.
    ScopedEnv env;
    // The cache is written by this process, not by a sandboxed command, so the state directory has
    // to be set here as well. The block's end limits the setting to this write.
    env.set("VARNEL_STATE_DIR", sandbox.state.string());
    // The entry is stored under the provider and the URL, so it must use the same `url` as the
    // launches below. The server does not list vendor/small, so the 32000 can come only from this
    // cache.
    ASSERT_TRUE(write_model_list_cache(
        "openrouter", url,
        {std::chrono::system_clock::now(), {{.id = "vendor/small", .context_window = 32000}}}));
  }
  struct Model {
    std::string name;
    std::vector<std::string> provider;  // the provider's options
    std::string model;
    std::optional<uint32_t> known;
  };
  const Model models[] = {
      {"table model of 1M", {"--provider", "deepseek", "--upstream", url}, "deepseek-v4-pro", 1000000},
      {"listed model of 32k", {"--provider", "openrouter", "--upstream", url}, "vendor/small", 32000},
      {"local model run with 16k", {"--provider", "ollama", "--upstream", url}, "small-local", 16384},
      {"unknown model", {"--provider", "custom", "--upstream", url, "--api-key-env", "WORK_KEY"}, "vendor/x",
       std::nullopt},
  };
  struct Window {
    std::string name;
    std::optional<uint32_t> typed;
    std::optional<uint32_t> profile;
  };
  const Window windows[] = {
      {"typed", 200000, std::nullopt},
      {"profile's", std::nullopt, 64000},
      {"default", std::nullopt, std::nullopt},
  };
  // Numbers the profiles p1, p2 and so on, so that no combination picks up settings saved by an
  // earlier one.
  int profiles = 0;
  for (const Model& model : models) {
    for (const Window& window : windows) {
      SCOPED_TRACE(model.name + ", " + window.name + " window");
      // A fresh port for each of the twelve combinations, so none of them meets a relay left by
      // the one before.
      const std::string port = new_port();
      std::vector<std::string> words;
      if (window.profile) {
        const std::string name = "p" + std::to_string(++profiles);
        std::vector<std::string> config = {name, "config", "--model", model.model, "--port", port, "--context-window",
                                           std::to_string(*window.profile)};
        config.insert(config.end(), model.provider.begin(), model.provider.end());
        ASSERT_EQ(sandbox.run(config).status, 0);
        // The profile's name is the only word, so both the window and the model have to come from
        // what was saved.
        words = {name};
      } else {
        words = {"run", "--model", model.model, "--port", port};
        words.insert(words.end(), model.provider.begin(), model.provider.end());
        if (window.typed) words.insert(words.end(), {"--context-window", std::to_string(*window.typed)});
      }
      uint32_t bound = window.profile.value_or(128000);
      // A profile of 64000 gives 16384 for the local model, 32000 for the listed one, and 64000
      // for the table model and the unknown one. A typed 200000 stands for all four.
      uint32_t expected = window.typed ? *window.typed : model.known ? std::min(bound, *model.known) : bound;
      auto [printed, launched] = printed_and_launched(words);
      EXPECT_EQ(window_of(printed), std::to_string(expected));
      EXPECT_EQ(window_of(launched), std::to_string(expected));
    }
  }
}

// What print mode shows is what the launch runs, for every kind of provider.
TEST_F(LaunchPlanTest, PrintModeShowsTheCommandTheLaunchRuns) {
  // Two models are listed but only the first has details, so choosing the wrong one would also
  // lose the window checked at the end.
  FakeUpstream& server = serve_ollama(upstream, json::array({{{"id", "first-local"}}, {{"id", "second"}}}),
                                      {{"first-local", {{"parameters", "num_ctx 65536"}}}});
  const std::string url = server.base_url();
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"hosted", {"run", "--provider", "deepseek", "--upstream", url, "--model", "deepseek-v4-flash"}},
      {"local, the server's first model", {"run", "--provider", "ollama", "--upstream", url}},
      {"custom", {"run", "--provider", "custom", "--upstream", url, "--api-key-env", "WORK_KEY", "-m", "v/m"}},
      {"openai", {"run", "--provider", "openai", "--", "exec", "hi"}},
      {"remote relay", {"run", "--provider", "deepseek", "--relay-url", "https://relay.example", "-m", "x"}},
  };
  // Taken by value because the port is added to `words`, which must not alter the table.
  for (auto [name, words] : cases) {
    SCOPED_TRACE(name);
    // Placed right after "run" because the openai case has a "--", and anything appended behind it
    // would go to Codex.
    words.insert(words.begin() + 1, {"--port", new_port()});
    auto [printed, launched] = printed_and_launched(words);
    EXPECT_EQ(printed, launched);
  }
  RunResult local = sandbox.run({"run", "--provider", "ollama", "--upstream", url, "--port", new_port(),
                                 "--print-codex-command"});
  // The two commands being equal does not show that they are right, so this pins the model and its
  // window; 65536 is below the default of 128000 and so is told in full.
  EXPECT_THAT(local.out, HasSubstr(" -m first-local -c model_context_window=65536 "));
}

// A proxy in the user's environment never sees Codex's requests for a local relay: Codex gets the
// loopback hosts added to the user's own no-proxy lists, and keeps the proxy for everything else.
TEST_F(LaunchPlanTest, CodexReachesALocalRelayWithoutTheProxy) {
  FakeUpstream& server = serve_ollama(upstream, json::array({{{"id", "m"}}}), {{"m", {{"parameters", "num_ctx 65536"}}}});
  sandbox.set_env("FAKE_CODEX_SHOW_ENV", "NO_PROXY,no_proxy,HTTPS_PROXY");
  sandbox.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
  struct Case {
    std::string name;
    std::optional<std::string> upper, lower;
    json expected_upper, expected_lower;
  };
  const Case cases[] = {
      {"none set", std::nullopt, std::nullopt, "127.0.0.1,localhost,::1", "127.0.0.1,localhost,::1"},
      {"the user's kept, nothing twice", "corp.example,localhost", std::nullopt, "corp.example,localhost,127.0.0.1,::1",
       "corp.example,localhost,127.0.0.1,::1"},
      {"each case its own", "a.example", "b.example,::1", "a.example,127.0.0.1,localhost,::1",
       "b.example,::1,127.0.0.1,localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sandbox's environment lasts from case to case, so both lists are cleared before this
    // case sets its own.
    sandbox.unset_env("NO_PROXY");
    sandbox.unset_env("no_proxy");
    if (c.upper) sandbox.set_env("NO_PROXY", *c.upper);
    if (c.lower) sandbox.set_env("no_proxy", *c.lower);
    std::filesystem::remove(record);
    RunResult run = sandbox.run({"run", "--provider", "ollama", "--upstream", server.base_url(), "--port", new_port()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream in(record);
    json env;
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line);
      // The record can also hold Codex's query for its bundled models, which is not the session
      // under test. If no session was recorded, `env` stays null and the comparisons below fail.
      if (entry["argv"] != json::array({"debug", "models", "--bundled"})) env = entry["env"];
    }
    EXPECT_EQ(env["NO_PROXY"], c.expected_upper);
    EXPECT_EQ(env["no_proxy"], c.expected_lower);
    EXPECT_EQ(env["HTTPS_PROXY"], "http://127.0.0.1:9");
  }
}

}  // namespace launch_plan_test
}  // namespace varnel::testing
