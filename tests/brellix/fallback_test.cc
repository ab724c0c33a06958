/*
 * Tests what happens when an upstream fails or a request outgrows it, as plain calls with no
 * server running. A failed attempt goes through judge, which gives the next step, the wait before
 * it and how long the upstream cools. UpstreamChain turns such coolings into the order in which
 * upstreams are tried, and ContextEstimate decides from a session's bytes whether it belongs on
 * the long-context upstream. The settings behind them come from a routes file, whose parsing,
 * error messages and file mode are checked last. Time and environment variables are passed in as
 * arguments, so the cases neither sleep nor depend on the machine's own settings.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "context_estimate.h"
#include "next_upstream.h"
#include "routes_file.h"
#include "upstream_chain.h"
#include "upstream_client.h"

namespace brellix {
namespace fallback_test {

using namespace std::chrono_literals;
using Next = Verdict::Next;
using Kind = AttemptFailure::Kind;

// A numeric Retry-After sets the cooling, and a short one the wait too: "7" gives 7s for both,
// while "120" moves on at once and cools for 120s. A missing header or a date falls back to 30s.
// Quota text outranks the header, so a 429 with insufficient_quota and "5" cools for 1h, not 5s.
// The body can also outrank the status: a 400 is retried when it says overloaded_error and goes to
// the long context when it names the context length, but otherwise stops.
TEST(NextUpstream, EachFailureMovesAsItsKindSays) {
  struct Case {
    const char* name;
    AttemptFailure failure;
    // True once the same upstream has already had its second try. It turns Again into Move and the
    // wait into zero, but leaves the cooling as it was.
    bool asked_again;
    Next next;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds cooling;
    // Compared in full, so the empty string in a row means that judge must leave the reason empty
    // for that status.
    std::string reason;
  } cases[] = {
      {"refused connection, first time", {Kind::Transport}, false, Next::Again, 500ms, 30s, "connect failed"},
      {"refused connection, second time", {Kind::Transport}, true, Next::Move, 0ms, 30s, "connect failed"},
      {"stream cut before any output", {Kind::Cut, 200}, false, Next::Again, 500ms, 30s, "stream cut"},
      {"503", {Kind::Status, 503, "busy"}, false, Next::Again, 500ms, 30s, ""},
      {"503 again", {Kind::Status, 503, "busy"}, true, Next::Move, 0ms, 30s, ""},
      {"529", {Kind::Status, 529, "{}"}, false, Next::Again, 500ms, 30s, ""},
      {"an overloaded body", {Kind::Status, 400, R"({"error":{"type":"overloaded_error"}})"}, false, Next::Again, 500ms, 30s, "overloaded"},
      {"429 with a short Retry-After", {Kind::Status, 429, "slow down", "7"}, false, Next::Again, 7s, 7s, "rate limit"},
      {"429 with a short Retry-After, again", {Kind::Status, 429, "slow down", "7"}, true, Next::Move, 0ms, 7s, "rate limit"},
      {"429 with a long Retry-After", {Kind::Status, 429, "slow down", "120"}, false, Next::Move, 0ms, 120s, "rate limit"},
      {"429 without Retry-After", {Kind::Status, 429, "slow down"}, false, Next::Move, 0ms, 30s, "rate limit"},
      {"429 with a date for Retry-After", {Kind::Status, 429, "", "Wed, 21 Oct 2026 07:28:00 GMT"}, false, Next::Move, 0ms, 30s, "rate limit"},
      {"402", {Kind::Status, 402, R"({"error":{"message":"Insufficient Balance"}})"}, false, Next::Move, 0ms, 1h, "quota"},
      {"insufficient_quota on a 429", {Kind::Status, 429, R"({"error":{"code":"insufficient_quota"}})", "5"}, false, Next::Move, 0ms, 1h, "quota"},
      {"no first token", {Kind::NoFirstToken}, false, Next::Move, 0ms, 30s, "no first token"},
      {"context length", {Kind::Status, 400, R"({"error":{"message":"This model's maximum context length is 131072 tokens"}})"}, false, Next::LongContext, 0ms, 0ms, "context length"},
      {"401", {Kind::Status, 401, "bad key"}, false, Next::Stop, 0ms, 0ms, ""},
      {"403", {Kind::Status, 403, "forbidden"}, false, Next::Stop, 0ms, 0ms, ""},
      {"400", {Kind::Status, 400, "bad request"}, false, Next::Stop, 0ms, 0ms, ""},
      {"404", {Kind::Status, 404, "no such model"}, false, Next::Stop, 0ms, 0ms, ""},
      {"422", {Kind::Status, 422, "unprocessable"}, false, Next::Stop, 0ms, 0ms, ""},
      {"the client gone", {Kind::Gone}, false, Next::Stop, 0ms, 0ms, "client gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict verdict = judge(c.failure, c.asked_again);
    EXPECT_EQ(verdict.next, c.next);
    EXPECT_EQ(verdict.wait, c.wait);
    EXPECT_EQ(verdict.cooling, c.cooling);
    EXPECT_EQ(verdict.reason, c.reason);
  }
  // A server error's second try waits half a second to two.
  Verdict server_error = judge({Kind::Status, 502}, false);
  // The jitter is the upper bound of the random part, not a drawn value, or this sum could not be
  // exact. With the 500ms wait of the 503 rows it comes to 1500ms.
  EXPECT_EQ(server_error.wait + server_error.jitter, 2000ms);
  EXPECT_EQ(first_token_limit(false), 120s);
  EXPECT_EQ(first_token_limit(true), 600s);
}

// Three upstreams as a routes file gives them: the primary, a fallback, and a long-context one.
std::vector<Upstream> three_upstreams(UpstreamClient& client) {
  RelaySettings settings;
  // The position in this list is the index the chain works with: 0, 1 and 2. The first entry is
  // primary by its place alone, as no role says so.
  settings.routes = {{.name = "deepseek", .url = "http://127.0.0.1:1/v1", .models = {"deepseek-v4-pro"}},
                     {.name = "kimi", .url = "http://127.0.0.1:2/v1", .model = "kimi-k3", .models = {"kimi-k3"}},
                     {.name = "gemini", .url = "http://127.0.0.1:3/v1", .model = "gemini-3-pro", .models = {"gemini-3-pro"},
                      .role = UpstreamRole::LongContext}};
  return upstreams_from(settings, client);
}

TEST(UpstreamChain, RequestsStayOnTheFallbackWhileThePrimaryCoolsAndComeBackAfter) {
  // Locals are destroyed in reverse order, so the chain goes before the upstreams and the client
  // it was built from.
  UpstreamClient client;
  std::vector<Upstream> upstreams = three_upstreams(client);
  UpstreamChain chain(upstreams);
  // A made-up instant, far from the value of a default time point. Each call gets its time from
  // it, so hours of cooling pass without waiting.
  const auto t0 = UpstreamChain::Clock::time_point{} + 1000h;

  EXPECT_EQ(chain.home("deepseek-v4-pro"), 0u);
  EXPECT_EQ(chain.home("kimi-k3"), 1u);
  EXPECT_EQ(chain.home("gemini-3-pro"), 2u);
  EXPECT_EQ(chain.home("made-up"), 0u) << "an unlisted model goes to the primary";
  EXPECT_EQ(chain.long_context(), 2u);

  // The long-context upstream is in no chain but its own.
  EXPECT_EQ(chain.order(0, t0), (std::vector<size_t>{0, 1}));
  // The home comes first and the others follow in list order: home 1 gives 1, 0 and home 2 gives
  // 2, 0, 1.
  EXPECT_EQ(chain.order(1, t0), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(chain.order(2, t0), (std::vector<size_t>{2, 0, 1}));

  chain.cool(0, 30s, t0);
  for (auto later : {1s, 10s, 29s}) EXPECT_EQ(chain.order(0, t0 + later), (std::vector<size_t>{1})) << "sticky";
  // The end of a cooling is exclusive: at 29s the primary is still left out, at exactly 30s it is
  // back in front.
  EXPECT_EQ(chain.order(0, t0 + 30s), (std::vector<size_t>{0, 1})) << "the first request after the cooling";

  // A shorter cooling does not cut a longer one short.
  chain.cool(0, 1h, t0);
  // This one would end at t0 + 6s, the earlier one at t0 + 1h, and the later end stands. Had the
  // second call overwritten the first, the check at 59 minutes would fail.
  chain.cool(0, 5s, t0 + 1s);
  EXPECT_TRUE(chain.cooling(0, t0 + 59min));

  // Every upstream cooling: the one whose cooling ends first, alone.
  chain.cool(1, 20s, t0);
  // Upstream 0 cools until t0 + 1h and upstream 1 until t0 + 20s, so 1 is tried although it is
  // cooling: the order does not come back empty. The long-context upstream is not cooling, yet
  // does not step in.
  EXPECT_EQ(chain.order(0, t0 + 1s), (std::vector<size_t>{1}));
  // The same answer for another reason: upstream 1 is available again, and 0 is left out as still
  // cooling.
  EXPECT_EQ(chain.order(0, t0 + 21s), (std::vector<size_t>{1}));
  EXPECT_FALSE(chain.cooling(1, t0 + 21s));
}

TEST(ContextEstimate, LearnsEachSessionsBytesPerTokenAndKeepsALongSessionLong) {
  // A share of 0.85 of a 100,000 token window puts the limit at 85,000 tokens.
  ContextEstimate estimate(0.85, 100000);
  // A new session: 2.5 bytes a token.
  EXPECT_EQ(estimate.estimate("s1", 250000), 100000u);
  EXPECT_FALSE(estimate.goes_long("s1", 200000, 0)) << "80,000 tokens";
  // 200,000 bytes at 2.5 a token are 80,000 tokens, and the reserve of 8,192 makes them 88,192.
  EXPECT_TRUE(estimate.goes_long("s1", 200000, 8192)) << "with the output reserve, past 85,000";

  // The upstream says this session runs at 4 bytes a token: the same bytes are fewer tokens.
  estimate.learn("s1", 40000, 10000, false);
  EXPECT_EQ(estimate.estimate("s1", 200000), 50000u);
  // 50,000 tokens and the reserve make 58,192, under the limit. The true answer given earlier for
  // this session does not hold it long.
  EXPECT_FALSE(estimate.goes_long("s1", 200000, 8192));
  EXPECT_EQ(estimate.estimate("s2", 200000), 80000u) << "another session keeps the starting ratio";

  // Moved once for its size, a session stays until the reported input falls below 0.6 of the window.
  estimate.learn("s3", 300000, 90000, true);
  // Ten bytes are a handful of tokens at any ratio seen here, so the true comes from the last
  // argument of learn, not from the size.
  EXPECT_TRUE(estimate.goes_long("s3", 10, 0));
  estimate.learn("s3", 300000, 61000, true);
  EXPECT_TRUE(estimate.goes_long("s3", 10, 0));
  estimate.learn("s3", 150000, 59000, true);
  // The line is at 60,000 tokens: 61,000 kept the session long, 59,000 lets it go. As this lies
  // well under the 85,000 that sends a session over, one near the limit does not swing back and
  // forth between upstreams.
  EXPECT_FALSE(estimate.goes_long("s3", 10, 0));
}

// Stands in for the environment; nullopt means the variable is not set.
std::optional<std::string> env_with_keys(std::string_view name) {
  if (name == "DEEPSEEK_API_KEY") return "sk-deep";
  if (name == "KIMI_API_KEY") return "sk-kimi";
  return std::nullopt;
}

TEST(RoutesFile, ReadsEveryUpstreamTheFirstThePrimary) {
  auto routes = parse_routes(R"(long_context_at = 0.85

[[upstream]]
name = "deepseek"
url = "https://api.deepseek.com/v1/"
key_env = "DEEPSEEK_API_KEY"
model = "deepseek-v4-pro"
models = ["deepseek-v4-pro", "deepseek-v4-flash"]
quirks = "deepseek"
context_window = 131072

[[upstream]]
name = "kimi"
url = "https://api.moonshot.ai/v1"
key_env = "KIMI_API_KEY"
model = "kimi-k3"
role = "long_context"

[[upstream]]
name = "ollama"
url = "http://127.0.0.1:11434/v1"
role = "none"
)",
                             "routes.toml", env_with_keys);
  ASSERT_TRUE(routes) << routes.error().message();
  EXPECT_EQ(routes->long_context_at, 0.85);
  ASSERT_EQ(routes->upstreams.size(), 3u);
  const UpstreamSettings& primary = routes->upstreams[0];
  EXPECT_EQ(primary.name, "deepseek");
  // The file gives this URL with a trailing slash, which parsing takes off.
  EXPECT_EQ(primary.url, "https://api.deepseek.com/v1");
  EXPECT_EQ(primary.key, "sk-deep");
  EXPECT_EQ(primary.model, "deepseek-v4-pro");
  EXPECT_EQ(primary.models, (std::vector<std::string>{"deepseek-v4-pro", "deepseek-v4-flash"}));
  EXPECT_EQ(primary.quirks, "deepseek");
  // The table names no role, so this is the default, even for the primary.
  EXPECT_EQ(primary.role, UpstreamRole::Fallback);
  EXPECT_EQ(primary.context_window, 131072u);
  EXPECT_EQ(routes->upstreams[1].key, "sk-kimi");
  EXPECT_EQ(routes->upstreams[1].role, UpstreamRole::LongContext);
  // Without key_env the key is empty and the file is accepted; a key_env that names an unset
  // variable is an error instead.
  EXPECT_EQ(routes->upstreams[2].key, "") << "a local server without a key";
  EXPECT_EQ(routes->upstreams[2].role, UpstreamRole::None);
}

TEST(RoutesFile, AMistakeStopsTheRelayNamingItsLine) {
  const std::string one = "[[upstream]]\nname = \"deepseek\"\nurl = \"https://api.deepseek.com/v1\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"an unset key variable", one + "key_env = \"NOT_SET_KEY\"\n",
       "routes.toml:4: NOT_SET_KEY is not set; it holds the key of upstream deepseek"},
      {"a duplicate name", one + one, "routes.toml:5: a second upstream named deepseek"},
      {"an unknown role", one + "role = \"backup\"\n",
       "routes.toml:4: unknown role \"backup\"; a role is \"fallback\", \"long_context\" or \"none\""},
      {"an unknown key", one + "weight = 2\n", "routes.toml:4: unknown key \"weight\" in [[upstream]]"},
      {"an unknown top-level key", "retries = 3\n" + one, "routes.toml:1: unknown key \"retries\""},
      {"no name", "[[upstream]]\nurl = \"https://x.example/v1\"\n", "routes.toml:1: [[upstream]] needs name"},
      {"a URL that is not http", "[[upstream]]\nname = \"x\"\nurl = \"ftp://x.example\"\n",
       "routes.toml:3: upstream URL \"ftp://x.example\" must start with http:// or https://"},
      {"a name that is no label", "[[upstream]]\nname = \"deep seek\"\nurl = \"https://x.example/v1\"\n",
       "routes.toml:2: upstream name \"deep seek\" may hold only letters, digits, '-', '_' and '.', at most 64 of them"},
      {"no upstream", "long_context_at = 0.5\n", "routes.toml: no [[upstream]] table"},
      {"a share without a long-context upstream", "long_context_at = 0.8\n" + one + "context_window = 1000\n",
       "routes.toml:1: long_context_at needs an upstream with role = \"long_context\""},
      {"a share past the window", "long_context_at = 1.5\n" + one,
       "routes.toml:1: long_context_at must be a share of the window between 0 and 1, as 0.85"},
      {"not TOML", "[[upstream]\n", "routes.toml:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = parse_routes(c.text, "routes.toml", env_with_keys);
    ASSERT_FALSE(routes);
    // Only the start is compared, since for text that is not TOML the rest of the message is left
    // open.
    EXPECT_TRUE(routes.error().message().starts_with(c.error)) << routes.error().message();
  }
}

TEST(RoutesFile, TheReadmesExampleIsOneTheRelayTakes) {
  std::ifstream in(std::string(SOURCE_DIR) + "/README.md");
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = readme.find("```toml\n# /etc/brellix/routes.toml");
  // Also fails if the README could not be opened, since the text is then empty.
  ASSERT_NE(start, std::string::npos);
  // Steps past the opening fence, so that the next search finds the closing one. The comment with
  // the path stays in the example as its first line.
  start = readme.find('\n', start) + 1;
  std::string example = readme.substr(start, readme.find("```", start) - start);
  auto routes = parse_routes(example, "README.md", [](std::string_view name) -> std::optional<std::string> {
    // Every variable counts as set, so the example cannot fail for want of a key, and the value
    // shows which name was looked up.
    return std::string("key-of-") + std::string(name);
  });
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_EQ(routes->upstreams.size(), 3u);
  EXPECT_EQ(routes->upstreams[1].key, "key-of-MOONSHOT_API_KEY");
  EXPECT_EQ(routes->upstreams[2].role, UpstreamRole::LongContext);
}

TEST(RoutesFile, AFileOthersMayWriteIsRefused) {
  // The process id keeps test runs going on at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("routes-" + std::to_string(::getpid()) + ".toml");
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode is changed and the file read.
  std::ofstream(path) << "[[upstream]]\nname = \"x\"\nurl = \"http://127.0.0.1:9/v1\"\n";
  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(read_routes(path, env_with_keys));
  ::chmod(path.c_str(), 0666);
  // The content is the same as in the accepted read, so the refusal can come only from the mode.
  auto refused = read_routes(path, env_with_keys);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is writable by others (mode 0666)"), std::string::npos);
  std::filesystem::remove(path);
}

}  // namespace fallback_test
}  // namespace brellix
