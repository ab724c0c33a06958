// The real Codex CLI, pinned, talking to the relay exactly as a relay-backed varnel launch sets it up.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "keys_table.h"
#include "real_codex.h"
#include "nginx_front.h"
#include "relay_process.h"

namespace brellix::testing {
namespace codex_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string key = "sk-codex-test-81d0";

struct CodexRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Codex gets a home of its own outside /tmp, and the overrides varnel writes for a relay-backed launch.
CodexRun run_codex(const std::string& relay_url, const std::string& prompt, const std::string& model = "m1",
                   const std::string& bearer = key) {
  TempDir home(varnel::testing::real_codex_home_parent().string());
  std::filesystem::create_directories(home.file("codex-home"));
  std::filesystem::create_directories(home.file("work"));
  std::vector<std::string> argv = {
      varnel::testing::real_codex().path,
      "-c", "model_provider=\"varnel\"",
      "-c", "model_providers.varnel.name=\"varnel (custom)\"",
      "-c", "model_providers.varnel.base_url=\"" + relay_url + "\"",
      "-c", "model_providers.varnel.wire_api=\"responses\"",
      "-c", "model_providers.varnel.env_key=\"KEY\"",
      "-m", model,
      "-c", "model_context_window=128000",
      "--dangerously-bypass-approvals-and-sandbox",
      "exec", "--skip-git-repo-check", prompt};
  std::vector<std::string> env = {"HOME=" + home.path(), "CODEX_HOME=" + home.file("codex-home"), "KEY=" + bearer,
                                  "OPENAI_API_KEY=" + bearer};
  CodexRun run;
  {
    ChildProcess child(argv, env, home.file("out"), home.file("err"), home.file("work"));
    std::optional<int> status = child.wait(60s);
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  }
  run.out = read_file(home.file("out"));
  run.err = read_file(home.file("err"));
  return run;
}

std::string random_tag() {
  std::mt19937 engine{std::random_device{}()};
  return std::to_string(engine() % 900000 + 100000);
}

TEST(Codex, PrintsTheUpstreamsTextAnswer) {
  REQUIRE_REAL_CODEX();
  std::string answer = "PONG-" + random_tag();
  FakeUpstream upstream([&](const json&, size_t) {
    return stream({delta_chunk({{"role", "assistant"}, {"content", answer.substr(0, 3)}}),
                   delta_chunk({{"content", answer.substr(3)}}, "stop")});
  });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  CodexRun run = run_codex(relay.base_url(), "say pong");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, answer + "\n") << run.err;
  ASSERT_EQ(upstream.requests().size(), 1u);
  const json sent = upstream.requests()[0].body;
  ASSERT_TRUE(sent.is_object()) << upstream.requests()[0].path << " " << run.err;
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_EQ(sent["messages"].back(), (json{{"role", "user"}, {"content", "say pong"}}));
  for (const json& message : sent["messages"]) EXPECT_NE(message["role"], "developer");
}

TEST(Codex, RunsAToolCallAndSendsItsOutputBackWithTheReasoning) {
  REQUIRE_REAL_CODEX();
  std::mt19937 engine{std::random_device{}()};
  int a = static_cast<int>(engine() % 1000), b = static_cast<int>(engine() % 1000);
  // Only a shell that really ran the command prints the sum.
  std::string command = "echo TOOLRAN-$((" + std::to_string(a) + "+" + std::to_string(b) + "))";
  std::string expected_output = "TOOLRAN-" + std::to_string(a + b);
  std::string reasoning = "I will add the numbers in a shell.";
  std::string final_text = "done-" + random_tag();
  FakeUpstream upstream([&](const json&, size_t index) {
    if (index == 0) {
      json call = {{"index", 0}, {"id", "call_k2"}, {"type", "function"},
                   {"function", {{"name", "exec_command"}, {"arguments", ""}}}};
      std::string arguments = json{{"cmd", command}}.dump();
      return stream({delta_chunk({{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", reasoning}}),
                     delta_chunk({{"tool_calls", {call}}}),
                     delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", arguments.substr(0, 9)}}}}}}}),
                     delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", arguments.substr(9)}}}}}}}),
                     delta_chunk(json::object(), "tool_calls")});
    }
    return stream({delta_chunk({{"content", final_text}}, "stop")});
  });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  CodexRun run = run_codex(relay.base_url(), "add two numbers");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, final_text + "\n") << run.err;

  std::vector<ReceivedRequest> requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u) << run.err;
  const json& messages = requests[1].body["messages"];
  ASSERT_GE(messages.size(), 2u);
  const json& assistant = messages[messages.size() - 2];
  const json& tool = messages.back();
  EXPECT_EQ(assistant["reasoning_content"], reasoning);
  EXPECT_EQ(assistant["tool_calls"], (json{{{"id", "call_k2"}, {"type", "function"},
                                            {"function", {{"name", "exec_command"}, {"arguments", json{{"cmd", command}}.dump()}}}}}));
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_EQ(tool["tool_call_id"], "call_k2");
  EXPECT_NE(tool["content"].get<std::string>().find(expected_output), std::string::npos) << tool.dump();
}

TEST(Codex, ShowsUpstreamErrorsWithTheUpstreamsMessage) {
  REQUIRE_REAL_CODEX();
  struct Case {
    int status;
    std::string message;
    // Codex gives up at once on what the relay reports as fatal, and retries the rest itself.
    bool fatal;
  };
  const std::vector<Case> cases = {
      {429, "Rate limit reached for m1 " + random_tag(), false},
      {400, "Invalid tool schema " + random_tag(), true},
      {500, "Engine overheated " + random_tag(), false},
  };
  // Codex retries some of these with back-off; the cases run side by side to keep the suite short.
  std::vector<std::future<void>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [c] {
      SCOPED_TRACE(c.status);
      FakeUpstream upstream([&](const json&, size_t) { return error_reply(c.status, c.message); });
      RelayProcess relay(upstream.base_url(), key);
      ASSERT_NE(relay.port(), 0) << relay.log();
      auto started = std::chrono::steady_clock::now();
      CodexRun run = run_codex(relay.base_url(), "hello");
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_NE(run.status, 0);
      EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << run.out << run.err;
      size_t requests = upstream.requests().size();
      if (c.fatal) {
        EXPECT_EQ(requests, 1u);
      } else {
        EXPECT_GT(requests, 1u);
      }
      std::printf("upstream %d: %zu requests, Codex ended after %lld ms\n", c.status, requests,
                  static_cast<long long>(took.count()));
    }));
  }
  for (auto& run : runs) run.get();
}

// The whole chain as a user starts it: varnel starts this relay beside itself, writes the catalog and
// runs Codex, which reaches the upstream through the relay with the key from the named variable.
TEST(Codex, AnswersThroughVarnelRun) {
  REQUIRE_REAL_CODEX();
  std::string answer = "VIA-VARNEL-" + random_tag();
  FakeUpstream upstream([&](const json&, size_t) {
    return stream({delta_chunk({{"role", "assistant"}, {"content", answer}}, "stop")});
  });
  TempDir home(varnel::testing::real_codex_home_parent().string());
  std::filesystem::create_directories(home.file("codex-home"));
  std::filesystem::create_directories(home.file("work"));
  const std::string port = std::to_string(free_loopback_port());
  std::vector<std::string> env = {"HOME=" + home.path(), "CODEX_HOME=" + home.file("codex-home"),
                                  "VARNEL_STATE_DIR=" + home.file("state"), "VARNEL_CONFIG=" + home.file("config.toml"),
                                  "KEY=" + key};
  auto varnel = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), VARNEL_BIN);
    ChildProcess child(args, env, home.file(name + ".out"), home.file(name + ".err"), home.file("work"));
    std::optional<int> status = child.wait(60s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  };

  int status = varnel({"run", "--provider", "custom", "--upstream", upstream.base_url(), "--api-key-env", "KEY",
                       "--model", "m1", "--port", port, "--codex-bin", varnel::testing::real_codex().path, "--no-sandbox", "--", "exec",
                       "--skip-git-repo-check", "say pong"},
                      "run");
  std::string err = read_file(home.file("run.err"));
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(read_file(home.file("run.out")), answer + "\n") << err;
  EXPECT_NE(err.find("relay     started (pid="), std::string::npos) << err;
  ASSERT_EQ(upstream.chat_requests().size(), 1u) << err;
  EXPECT_EQ(upstream.chat_requests()[0].body["model"], "m1");
  EXPECT_EQ(varnel({"relay", "stop", "--port", port}, "stop"), 0) << read_file(home.file("stop.err"));
}

// What Codex shows when a relay's answer names another model than it asked for.
bool warns_of_another_model(const CodexRun& run) {
  for (const std::string* text : {&run.out, &run.err}) {
    if (text->find("flagged") != std::string::npos || text->find("rerouted") != std::string::npos) return true;
  }
  return false;
}

Reply one_chunk(const std::string& text) {
  return stream({delta_chunk({{"role", "assistant"}, {"content", text}}, "stop")});
}

TEST(Codex, ATurnWhosePrimaryIsRateLimitedCompletesOnTheFallback) {
  REQUIRE_REAL_CODEX();
  std::string answer = "FALLBACK-" + random_tag();
  FakeUpstream primary([](const json&, size_t) { return error_reply(429, "Rate limit reached for requests"); });
  FakeUpstream fallback([&](const json&, size_t) { return one_chunk(answer); });
  RoutedRelay routed(upstream_table("deepseek", primary.base_url(), "model = \"m1\"") +
                         upstream_table("kimi", fallback.base_url(), "model = \"kimi-k3\""),
                     key);
  ASSERT_NE(routed.port(), 0) << routed.relay().log();
  CodexRun run = run_codex(routed.relay().base_url(), "say pong");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, answer + "\n") << run.err;
  EXPECT_FALSE(warns_of_another_model(run)) << run.err;
  EXPECT_EQ(primary.chat_requests().size(), 1u);
  ASSERT_EQ(fallback.chat_requests().size(), 1u);
  EXPECT_EQ(fallback.chat_requests()[0].body["model"], "kimi-k3");
}

TEST(Codex, ATurnCutAfterItsFirstOutputIsAnsweredWholeByTheFallback) {
  REQUIRE_REAL_CODEX();
  std::string answer = "WHOLE-" + random_tag();
  FakeUpstream primary([](const json&, size_t) {
    Reply cut;
    cut.events = {delta_chunk({{"role", "assistant"}, {"content", "HALF-"}}).dump()};
    return cut;
  });
  FakeUpstream fallback([&](const json&, size_t) { return one_chunk(answer); });
  RoutedRelay routed(upstream_table("one", primary.base_url()) + upstream_table("two", fallback.base_url(), "model = \"m2\""),
                     key);
  ASSERT_NE(routed.port(), 0) << routed.relay().log();
  CodexRun run = run_codex(routed.relay().base_url(), "say pong");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, answer + "\n") << "nothing of the cut answer is kept\n" << run.err;
  EXPECT_EQ(primary.chat_requests().size(), 1u) << "Codex's own retry starts on the fallback";
  EXPECT_EQ(fallback.chat_requests().size(), 1u);
}

TEST(Codex, AContextTooLongForThePrimaryGoesToTheLongContextUpstream) {
  REQUIRE_REAL_CODEX();
  std::string answer = "LONG-" + random_tag();
  FakeUpstream primary([](const json&, size_t) {
    return error_reply(400, "This model's maximum context length is 131072 tokens. However, you requested 250000 tokens.");
  });
  FakeUpstream fallback([](const json&, size_t) { return one_chunk("never"); });
  FakeUpstream long_context([&](const json&, size_t) { return one_chunk(answer); });
  RoutedRelay routed(upstream_table("one", primary.base_url()) + upstream_table("two", fallback.base_url(), "model = \"m2\"") +
                         upstream_table("long", long_context.base_url(), "model = \"m-1m\"\nrole = \"long_context\""),
                     key);
  ASSERT_NE(routed.port(), 0) << routed.relay().log();
  CodexRun run = run_codex(routed.relay().base_url(), "say pong");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, answer + "\n") << run.err;
  EXPECT_FALSE(warns_of_another_model(run)) << run.err;
  EXPECT_EQ(fallback.chat_requests().size(), 0u);
  ASSERT_EQ(long_context.chat_requests().size(), 1u);
  EXPECT_EQ(long_context.chat_requests()[0].body["model"], "m-1m");
}

TEST(Codex, AModelOfTheFallbackGoesStraightToIt) {
  REQUIRE_REAL_CODEX();
  std::string answer = "KIMI-" + random_tag();
  FakeUpstream primary([](const json&, size_t) { return one_chunk("never"); });
  FakeUpstream fallback([&](const json&, size_t) { return one_chunk(answer); });
  RoutedRelay routed(upstream_table("deepseek", primary.base_url(), "models = [\"m1\"]") +
                         upstream_table("kimi", fallback.base_url(), "model = \"kimi-k3\"\nmodels = [\"kimi-k3\"]"),
                     key);
  ASSERT_NE(routed.port(), 0) << routed.relay().log();
  CodexRun run = run_codex(routed.relay().base_url(), "say pong", "kimi-k3");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, answer + "\n") << run.err;
  EXPECT_EQ(primary.chat_requests().size(), 0u);
  ASSERT_EQ(fallback.chat_requests().size(), 1u);
  EXPECT_EQ(fallback.chat_requests()[0].body["model"], "kimi-k3");
}

TEST(Codex, AVarnelSessionWithAFallbackCompletesThereAndSaysSoAtTheEnd) {
  REQUIRE_REAL_CODEX();
  std::string answer = "BACKUP-" + random_tag();
  FakeUpstream primary([](const json&, size_t) { return error_reply(429, "Rate limit reached for requests"); });
  FakeUpstream fallback([&](const json&, size_t) { return one_chunk(answer); });
  TempDir home(varnel::testing::real_codex_home_parent().string());
  std::filesystem::create_directories(home.file("codex-home"));
  std::filesystem::create_directories(home.file("work"));
  const std::string port = std::to_string(free_loopback_port());
  std::vector<std::string> env = {"HOME=" + home.path(), "CODEX_HOME=" + home.file("codex-home"),
                                  "VARNEL_STATE_DIR=" + home.file("state"), "VARNEL_CONFIG=" + home.file("config.toml"),
                                  "KEY=" + key, "BACKUP_KEY=sk-backup-5e1"};
  auto varnel = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), VARNEL_BIN);
    ChildProcess child(args, env, home.file(name + ".out"), home.file(name + ".err"), home.file("work"));
    std::optional<int> status = child.wait(60s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  };
  ASSERT_EQ(varnel({"backup", "config", "--provider", "custom", "--upstream", fallback.base_url(), "--api-key-env",
                    "BACKUP_KEY", "--model", "m2"},
                   "config"),
            0)
      << read_file(home.file("config.err"));

  int status = varnel({"run", "--provider", "custom", "--upstream", primary.base_url(), "--api-key-env", "KEY",
                       "--model", "m1", "--fallback", "backup", "--port", port, "--codex-bin",
                       varnel::testing::real_codex().path, "--no-sandbox", "--", "exec", "--skip-git-repo-check", "say pong"},
                      "run");
  std::string err = read_file(home.file("run.err"));
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(read_file(home.file("run.out")), answer + "\n") << err;
  EXPECT_NE(err.find("fallback: 1 of 1 request answered by backup (m2); custom: 429 rate limit ×1\n"), std::string::npos) << err;
  ASSERT_EQ(fallback.chat_requests().size(), 1u) << err;
  EXPECT_EQ(fallback.chat_requests()[0].authorization, "Bearer sk-backup-5e1");
  EXPECT_EQ(primary.chat_requests()[0].authorization, "Bearer " + key);
  EXPECT_EQ(varnel({"relay", "stop", "--port", port}, "stop"), 0) << read_file(home.file("stop.err"));
}

TEST(Codex, APersonOverTheirBudgetSeesWhyAndCodexDoesNotRetry) {
  REQUIRE_REAL_CODEX();
  FakeUpstream upstream([](const json&, size_t) {
    return stream({delta_chunk({{"role", "assistant"}, {"content", "spent"}}, "stop"),
                   {{"choices", json::array()}, {"usage", {{"prompt_tokens", 1500}, {"completion_tokens", 600}, {"total_tokens", 2100}}}}});
  });
  TempDir dir(std::filesystem::temp_directory_path().string());
  auto alice = add_key(dir.file("keys"), "alice", false, 0, 0, TokenLimits{.day = 2000});
  ASSERT_TRUE(alice) << alice.error().message();
  RelayProcess relay(upstream.base_url(), key, {"--keys-file", dir.file("keys")});
  ASSERT_NE(relay.port(), 0) << relay.log();
  // The day's budget is spent by a first request.
  ASSERT_EQ(post(relay.port(), "/v1/responses", user_request("hi"), *alice).status, 200);
  ASSERT_TRUE(relay.wait_log("tokens_in=1500"));

  CodexRun run = run_codex(relay.base_url(), "say pong", "m1", *alice);
  EXPECT_NE(run.status, 0);
  const std::string said = run.out + run.err;
  EXPECT_NE(said.find("alice's budget of 2,000 tokens for "), std::string::npos) << said;
  EXPECT_NE(said.find(" is spent (2,100); it resets "), std::string::npos) << said;
  // One request from Codex, refused at once: it did not try again, and the upstream never heard it.
  std::string log = relay.log();
  size_t requests = 0;
  for (size_t at = log.find("POST /v1/responses"); at != std::string::npos; at = log.find("POST /v1/responses", at + 1)) ++requests;
  EXPECT_EQ(requests, 2u) << log;
  EXPECT_EQ(upstream.chat_requests().size(), 1u);
}

}  // namespace codex_test
}  // namespace brellix::testing
