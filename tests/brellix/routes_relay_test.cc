// A relay with several upstreams, run as a process between a plain HTTP client and scripted
// upstreams: which failures move a request, what the client sees, and what is recorded.
#include <sys/stat.h>
#include <sys/wait.h>


#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_upstream.h"
#include "relay_process.h"
#include "waiting.h"

namespace brellix::testing {
namespace routes_relay_test {

using nlohmann::json;
using namespace std::chrono_literals;

// The tests up to the last script one or more FakeUpstreams, name their addresses in the tables
// handed to a RoutedRelay, post through its port, and then check both the client's answer and the
// requests each upstream received. The order of the tables matters: the first one is asked first,
// and a later one takes over when it fails or is cooling. Requests within a test depend on each
// other, because a failure met by one changes where the next begins. The last test runs the binary
// itself, since there the relay is expected to exit at startup.
const std::string token = "caller-token-7c1e";

// The script ignores both the request and its index, so every request gets the same whole answer.
// The text is captured by value because the script runs long after this call has returned.
FakeUpstream::Script answers(const std::string& text) {
  return [text](const json&, size_t) {
    // The finish reason travels with the text, and the usage follows in a chunk of its own whose
    // choices are empty; its total is the sum of the other two, 40 + 2 = 42.
    return stream({delta_chunk({{"role", "assistant"}, {"content", text}}, "stop"),
                   {{"choices", json::array()}, {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 2}, {"total_tokens", 42}}}}});
  };
}

// The text of an answer's output, and how it ended.
std::string text_of(const HttpAnswer& answer) {
  std::string text;
  for (const json& event : answer.events()) {
    // The default of an empty string lets an event without a type be passed over instead of
    // throwing.
    if (event.value("type", "") == "response.output_text.delta") text += event["delta"].get<std::string>();
  }
  return text;
}

// With no events this gives a null json, so a check such as last_event(x)["type"] fails as an
// ordinary expectation instead of reading the back of an empty vector.
json last_event(const HttpAnswer& answer) {
  std::vector<json> events = answer.events();
  return events.empty() ? json() : events.back();
}

TEST(RoutedRelay, A429MovesTheRequestAndTheNextOneStartsOnTheFallback) {
  FakeUpstream primary([](const json&, size_t) { return error_reply(429, "Rate limit reached for requests"); });
  FakeUpstream fallback(answers("from kimi"));
  // Each table names only the variable that holds its key; the values come in the environment
  // list. The two keys differ, so a key sent to the wrong upstream shows in the authorization
  // checks below.
  RoutedRelay routed(upstream_table("deepseek", primary.base_url(), "key_env = \"PRIMARY_KEY\"\nmodel = \"deepseek-v4-pro\"") +
                         upstream_table("kimi", fallback.base_url(), "key_env = \"FALLBACK_KEY\"\nmodel = \"kimi-k3\""),
                     token, {"PRIMARY_KEY=sk-primary-1", "FALLBACK_KEY=sk-fallback-2"});
  ASSERT_NE(routed.port(), 0) << routed.relay().log();

  HttpAnswer first = post(routed.port(), "/v1/responses", user_request("hi", "deepseek-v4-pro"), token);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(text_of(first), "from kimi");
  json completed = last_event(first);
  EXPECT_EQ(completed["type"], "response.completed");
  EXPECT_EQ(completed["response"]["model"], "kimi-k3") << "the response names the model that answered";

  // One request here means that a 429 is not tried again on the same upstream, unlike the 503 in
  // the next test. The size is asserted because the next line indexes the first element.
  ASSERT_EQ(primary.chat_requests().size(), 1u);
  EXPECT_EQ(primary.chat_requests()[0].authorization, "Bearer sk-primary-1");
  ASSERT_EQ(fallback.chat_requests().size(), 1u);
  EXPECT_EQ(fallback.chat_requests()[0].authorization, "Bearer sk-fallback-2");
  EXPECT_EQ(fallback.chat_requests()[0].body["model"], "kimi-k3") << "sent as the fallback's own model";

  // The primary cools: the next request does not ask it.
  HttpAnswer second = post(routed.port(), "/v1/responses", user_request("again", "deepseek-v4-pro"), token);
  EXPECT_EQ(text_of(second), "from kimi");
  EXPECT_EQ(primary.chat_requests().size(), 1u);
  EXPECT_EQ(fallback.chat_requests().size(), 2u);

  ASSERT_TRUE(routed.relay().wait_log("fallback=kimi reason=\"rate limit\"")) << routed.relay().log();
  ASSERT_TRUE(wait_until([&] { return routed.records().size() == 2; }));
  // Each record is written once its answer has gone out, so the two may come in either order.
  std::vector<json> records = routed.records();
  // Sorts by the number of attempts, largest first: the request that moved has two (deepseek, then
  // kimi) and the later one has one (kimi alone), so records[0] is the moved one whichever was
  // written first.
  std::ranges::sort(records, std::greater<>(), [](const json& r) { return r["attempts"].size(); });
  json record = records[0];
  EXPECT_EQ(record["requested_model"], "deepseek-v4-pro");
  EXPECT_EQ(record["served_model"], "kimi-k3");
  EXPECT_EQ(record["model"], "kimi-k3") << "tokens count against the model that answered";
  EXPECT_EQ(record["upstream"], "kimi");
  ASSERT_EQ(record["attempts"].size(), 2u);
  EXPECT_EQ(record["attempts"][0]["upstream"], "deepseek");
  EXPECT_EQ(record["attempts"][0]["status"], 429);
  EXPECT_EQ(record["attempts"][0]["reason"], "rate limit");
  EXPECT_EQ(record["attempts"][1]["upstream"], "kimi");
  EXPECT_EQ(record["attempts"][1]["status"], 200);
  EXPECT_EQ(records[1]["attempts"].size(), 1u);
  std::string log = routed.relay().log();
  // The log is read after both records are in, so the search covers both requests, including the
  // one that failed over.
  for (const char* key : {"sk-primary-1", "sk-fallback-2", token.c_str()}) EXPECT_EQ(log.find(key), std::string::npos) << key;
}

TEST(RoutedRelay, AServerErrorIsAskedOnceMoreThenMoved) {
  FakeUpstream primary([](const json&, size_t) { return error_reply(503, "upstream busy"); });
  FakeUpstream fallback(answers("second"));
  RoutedRelay routed(upstream_table("one", primary.base_url(), "") + upstream_table("two", fallback.base_url(), "model = \"m2\""), token);
  ASSERT_NE(routed.port(), 0) << routed.relay().log();
  HttpAnswer answer = post(routed.port(), "/v1/responses", user_request("hi", "m1"), token);
  EXPECT_EQ(text_of(answer), "second");
  // The first request and one repeat, both answered 503, make two; only then is the other upstream
  // asked, once.
  EXPECT_EQ(primary.chat_requests().size(), 2u);
  EXPECT_EQ(fallback.chat_requests().size(), 1u);
}

TEST(RoutedRelay, AStreamCutAfterItsFirstOutputFailsWholeAndTheUpstreamCools) {
  FakeUpstream primary([](const json&, size_t) {
    Reply cut;
    // A single delta with no finish reason and no usage after it, so the relay has text to pass on
    // but no sign that the answer is complete.
    cut.events = {delta_chunk({{"role", "assistant"}, {"content", "half an ans"}}).dump()};
    return cut;
  });
  FakeUpstream fallback(answers("whole answer"));
  RoutedRelay routed(upstream_table("one", primary.base_url(), "") + upstream_table("two", fallback.base_url(), "model = \"m2\""), token);
  ASSERT_NE(routed.port(), 0) << routed.relay().log();

  HttpAnswer cut = post(routed.port(), "/v1/responses", user_request("hi", "m1"), token);
  EXPECT_EQ(text_of(cut), "half an ans") << "nothing of another answer is spliced in";
  EXPECT_EQ(last_event(cut)["type"], "response.failed");
  // Unlike a 429 or 503, this failure comes after text has reached the client, so the request is
  // not moved.
  EXPECT_EQ(fallback.chat_requests().size(), 0u);

  // Codex sends the turn again: it starts on the next upstream and completes whole.
  HttpAnswer again = post(routed.port(), "/v1/responses", user_request("hi", "m1"), token);
  EXPECT_EQ(text_of(again), "whole answer");
  EXPECT_EQ(last_event(again)["type"], "response.completed");
  // Still one after two requests: the cut stream set this upstream cooling, and the repeat skipped
  // it.
  EXPECT_EQ(primary.chat_requests().size(), 1u) << routed.relay().log();
}

TEST(RoutedRelay, ContextLengthGoesToTheLongContextUpstreamAndOtherRefusalsFailAsEver) {
  FakeUpstream primary([](const json& body, size_t) {
    // The content is dumped to text so that the search works whether it is a string or a list of
    // parts. "a long one" gets the 400 and "short" gets the 401.
    std::string text = body["messages"].back()["content"].dump();
    if (text.find("long") != std::string::npos) {
      return error_reply(400, "This model's maximum context length is 131072 tokens. However, you requested 200000 tokens");
    }
    return error_reply(401, "Authentication Fails, your api key is invalid");
  });
  FakeUpstream fallback(answers("fallback"));
  FakeUpstream long_context(answers("a million tokens"));
  // The long-context upstream is listed last, behind an ordinary fallback, so an answer from it
  // shows that its role chose it and not its place in the order.
  RoutedRelay routed(upstream_table("primary", primary.base_url(), "") + upstream_table("fallback", fallback.base_url(), "model = \"m2\"") +
                     upstream_table("long", long_context.base_url(), "model = \"m-long\"\nrole = \"long_context\""), token);
  ASSERT_NE(routed.port(), 0) << routed.relay().log();

  HttpAnswer long_one = post(routed.port(), "/v1/responses", user_request("a long one", "m1"), token);
  EXPECT_EQ(text_of(long_one), "a million tokens");
  ASSERT_EQ(long_context.chat_requests().size(), 1u);
  EXPECT_EQ(long_context.chat_requests()[0].body["model"], "m-long");

  HttpAnswer refused = post(routed.port(), "/v1/responses", user_request("short", "m1"), token);
  EXPECT_EQ(last_event(refused)["type"], "response.failed");
  EXPECT_EQ(last_event(refused)["response"]["error"]["code"], "invalid_prompt");
  // This count covers both requests: the one that was too long passed the fallback by as well.
  EXPECT_EQ(fallback.chat_requests().size(), 0u) << "a refused key is not a reason to move";
  EXPECT_EQ(long_context.chat_requests().size(), 1u);
}

TEST(RoutedRelay, EachModelGoesWhereItIsListedAndTheModelListIsTheirUnion) {
  FakeUpstream primary(answers("primary"));
  // The primary's table lists no models, so its names come from this reply, while the fallback's
  // come from its table. Both offer "shared".
  primary.serve_get([](const std::string&, size_t) {
    return model_list({{{"id", "deepseek-v4-pro"}, {"object", "model"}, {"context_length", 131072}},
                       {{"id", "shared"}, {"object", "model"}}});
  });
  FakeUpstream fallback(answers("fallback"));
  RoutedRelay routed(upstream_table("deepseek", primary.base_url(), "") +
                     upstream_table("kimi", fallback.base_url(), "model = \"kimi-k3\"\nmodels = [\"kimi-k3\", \"shared\"]"), token);
  ASSERT_NE(routed.port(), 0) << routed.relay().log();

  HttpAnswer list = get(routed.port(), "/v1/models", token);
  ASSERT_EQ(list.status, 200) << list.body;
  json data = json::parse(list.body)["data"];
  std::vector<std::pair<std::string, std::string>> ids;
  for (const json& model : data) ids.emplace_back(model["id"], model["owned_by"]);
  // The comparison includes order: the first upstream's models come first, then those the second
  // adds. "shared" appears once, owned by the upstream listed first, so two lists of two give
  // three entries.
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, std::string>>{
                     {"deepseek-v4-pro", "deepseek"}, {"shared", "deepseek"}, {"kimi-k3", "kimi"}}));
  EXPECT_EQ(data[0]["context_length"], 131072) << "the upstream's own fields pass through";

  EXPECT_EQ(text_of(post(routed.port(), "/v1/responses", user_request("hi", "kimi-k3"), token)), "fallback");
  EXPECT_EQ(text_of(post(routed.port(), "/v1/responses", user_request("hi", "shared"), token)), "primary");
  // A model that no upstream lists goes to the first one.
  EXPECT_EQ(text_of(post(routed.port(), "/v1/responses", user_request("hi", "unlisted"), token)), "primary");
  ASSERT_EQ(fallback.chat_requests().size(), 1u);
  EXPECT_EQ(fallback.chat_requests()[0].body["model"], "kimi-k3");
}

TEST(RoutedRelay, ARoutesFileNeedsACallerCheckAndKeepsItsKeysOutOfTheLog) {
  TempDir dir(std::filesystem::temp_directory_path().string());
  std::string routes = dir.file("routes.toml");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // child reads it. key_env stands on the fourth line, which is where the ":4:" in the second
  // case's error comes from.
  std::ofstream(routes) << "[[upstream]]\nname = \"a\"\nurl = \"http://127.0.0.1:9/v1\"\nkey_env = \"A_KEY\"\n";
  ::chmod(routes.c_str(), 0600);
  // Each case has one fault and is otherwise complete, so the expected error can have no other
  // cause. The second, for example, gives a caller token so that the unset key is all that is left
  // to report.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {"no caller check", {"--routes", routes}, {"A_KEY=sk-a"}, "a relay with --routes needs BRELLIX_CALLER_TOKEN or --keys-file"},
      {"an unset key variable", {"--routes", routes}, {"BRELLIX_CALLER_TOKEN=t"}, routes + ":4: A_KEY is not set"},
      {"both", {"--routes", routes, "--upstream", "http://127.0.0.1:9/v1"}, {"BRELLIX_CALLER_TOKEN=t", "A_KEY=sk-a"},
       "--routes and --upstream both name the upstream; give one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {BRELLIX_BIN, "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    env.push_back("BRELLIX_API_KEY=");
    ChildProcess child(argv, env, dir.file("out"), dir.file("err"));
    std::optional<int> status = child.wait(5s);
    ASSERT_TRUE(status);
    // The exit code means something only after a normal exit, so WIFEXITED is tested first; a
    // child ended by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    EXPECT_NE(read_file(dir.file("err")).find(c.error), std::string::npos) << read_file(dir.file("err"));
  }
}

}  // namespace routes_relay_test
}  // namespace brellix::testing
