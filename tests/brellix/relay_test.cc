// The relay run as a process, between a plain HTTP client and a scripted upstream.
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "raw_http.h"
#include "relay_process.h"

namespace brellix::testing {
namespace relay_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Tests before CommandLine script a FakeUpstream, start a relay on its base_url and then compare
// what the client read, what the upstream received and what the relay logged. The upstream comes
// first because the relay needs its address, and so it also outlives the relay. Simple exchanges
// go through post(), while tests that care about connection reuse, half-sent bodies or interim
// answers write bytes through RawConnection. This one key serves both as the relay's own and as
// the caller's bearer, and answers and logs are searched for it to show that it does not leak.
const std::string key = "sk-relay-test-5f2a9c";

// Keeps the order of the events, so a test can compare the whole sequence or just its end. An
// event without a type still takes its place, as "?", and so spoils an exact comparison instead of
// vanishing from it.
std::vector<std::string> types(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e.value("type", "?"));
  return out;
}

// The library count is signed; the cast lets callers compare it with unsigned literals such as 3u.
size_t count(const std::vector<std::string>& list, const std::string& value) {
  return static_cast<size_t>(std::ranges::count(list, value));
}

// The usage arrives in a chunk of its own, with empty choices, after the chunk that says "stop".
// The relay therefore has to read on past the finish reason before it completes the response:
// "Hel" and "lo" must join to "Hello" and the total of 14 must be in the same final event.
TEST(Relay, StreamsATextAnswerAndLogsTheRequest) {
  FakeUpstream upstream([](const json&, size_t) {
    return stream({delta_chunk({{"role", "assistant"}, {"content", "Hel"}}), delta_chunk({{"content", "lo"}}, "stop"),
                   {{"choices", json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 2}, {"total_tokens", 14}}}}});
  });
  RelayProcess relay(upstream.base_url(), key);
  // Nothing below can run without a port to post to, so the test ends here and shows the relay's
  // log as the explanation.
  ASSERT_NE(relay.port(), 0) << relay.log();

  HttpAnswer answer = post(relay.port(), "/v1/responses", user_request("hi"), key);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/event-stream");
  std::vector<json> events = answer.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "response.completed");
  EXPECT_EQ(events.back()["response"]["output"][0]["content"][0]["text"], "Hello");
  EXPECT_EQ(events.back()["response"]["usage"]["total_tokens"], 14);

  // One request in all, so the answer was not fetched twice, and it went to the chat path although
  // the client had asked on the responses path.
  std::vector<ReceivedRequest> received = upstream.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/v1/chat/completions");
  EXPECT_EQ(received[0].authorization, "Bearer " + key);
  EXPECT_EQ(received[0].body["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(received[0].body["stream"], true);

  // The log belongs to another process and its line for a request may land after the client has
  // read the last event, hence a wait instead of a single look.
  EXPECT_TRUE(relay.wait_log("POST /v1/responses model=\"m1\" status=200 upstream=200")) << relay.log();
  EXPECT_TRUE(relay.wait_log("tokens_in=12 cached=0 tokens_out=2 reasoning=0 outcome=\"completed\"")) << relay.log();
  // Checked after both waits, so the search covers the line written for this request.
  EXPECT_EQ(relay.log().find(key), std::string::npos) << relay.log();
}

// One character too many and one too few catch a comparison that stops at the shorter string. The
// last case has the right key and an unknown path, which shows that 404 is given to callers who
// passed the key check, while /v1/models without a key gets 401.
TEST(Relay, RefusesRequestsWithoutItsKeyAndSendsNothingUpstream) {
  FakeUpstream upstream([](const json&, size_t) { return stream({delta_chunk({{"content", "x"}}, "stop")}); });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  struct Case {
    std::string path;
    std::string bearer;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"/v1/responses", "", 401, "invalid_api_key"},
      {"/v1/responses", key + "x", 401, "invalid_api_key"},
      {"/v1/responses", key.substr(0, key.size() - 1), 401, "invalid_api_key"},
      {"/v1/models", "", 401, "invalid_api_key"},
      {"/v1/embeddings", key, 404, "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " bearer=" + c.bearer);
    HttpAnswer answer = post(relay.port(), c.path, user_request("hi"), c.bearer);
    EXPECT_EQ(answer.status, c.status);
    json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body["error"]["code"], c.code) << answer.body;
    // The bearer of the second case contains the whole key, so this also fails if a refusal echoes
    // what the caller sent.
    EXPECT_EQ(answer.body.find(key), std::string::npos);
  }
  // Looked at after the loop, so it covers all five cases, the 404 with a valid key included.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_EQ(relay.log().find(key), std::string::npos);
}

// An empty own key switches the relay from checking the bearer to passing it on: the upstream must
// see the caller's token unchanged.
TEST(Relay, WithoutAKeyOfItsOwnForwardsTheCallersToken) {
  FakeUpstream upstream([](const json&, size_t) { return stream({delta_chunk({{"content", "x"}}, "stop")}); });
  RelayProcess relay(upstream.base_url(), "");
  ASSERT_NE(relay.port(), 0) << relay.log();
  HttpAnswer answer = post(relay.port(), "/v1/responses", user_request("hi"), "caller-token-1");
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].authorization, "Bearer caller-token-1");
}

// A relay in front of a server that wants no key still serves only the holders of its token, which
// proves the caller to the relay and goes no further; beside a key, the key is what goes upstream.
TEST(Relay, CallerTokenIsDemandedAndNeverForwarded) {
  const std::string token = "relay-token-0123456789abcdef";
  for (const std::string& own_key : {std::string(), key}) {
    SCOPED_TRACE("key=" + own_key);
    FakeUpstream upstream([](const json&, size_t) { return stream({delta_chunk({{"content", "x"}}, "stop")}); });
    RelayProcess relay(upstream.base_url(), own_key, {}, {"BRELLIX_CALLER_TOKEN=" + token});
    ASSERT_NE(relay.port(), 0) << relay.log();
    // In the round with a key, the third bearer is that key: it opens the upstream but must not
    // open the relay once a caller token is set. In the round without one it is empty and repeats
    // the first case.
    for (const std::string& bearer : {std::string(), token + "x", own_key}) {
      SCOPED_TRACE("bearer=" + bearer);
      EXPECT_EQ(post(relay.port(), "/v1/responses", user_request("hi"), bearer).status, 401);
    }
    EXPECT_TRUE(upstream.requests().empty());
    HttpAnswer answer = post(relay.port(), "/v1/responses", user_request("hi"), token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(upstream.requests().size(), 1u);
    // With no key of its own the relay sends no authorization at all, rather than falling back to
    // the caller's bearer as it does when no caller token is set.
    EXPECT_EQ(upstream.requests()[0].authorization, own_key.empty() ? "" : "Bearer " + own_key);
    EXPECT_EQ(relay.log().find(token), std::string::npos) << relay.log();
  }
}

// The client gets HTTP 200 even when the upstream refuses, and the failure travels as the last
// event of the stream. The upstream's status picks the code: 429 gives rate_limit_exceeded, 500
// gives server_error, 400 and 401 give invalid_prompt. The 401 case has the upstream quote the key
// back, which must reach neither the client nor the log.
TEST(Relay, UpstreamErrorsBecomeResponseFailedWithTheUpstreamMessage) {
  struct Case {
    int status;
    std::string upstream_message;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {429, "Rate limit reached for m1", "rate_limit_exceeded", "upstream 429: Rate limit reached for m1 (try again in 2s)"},
      {400, "Unknown field: frobnicate", "invalid_prompt", "upstream 400: Unknown field: frobnicate"},
      {500, "The engine crashed", "server_error", "upstream 500: The engine crashed"},
      {401, "Incorrect API key provided: " + key, "invalid_prompt", "upstream 401: Incorrect API key provided: [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeUpstream upstream([&](const json&, size_t) {
      Reply reply = error_reply(c.status, c.upstream_message);
      // Sent with all four statuses, yet the expected messages mention the 2 seconds just for 429:
      // the header must not add a retry hint to the other errors.
      reply.headers = {{"Retry-After", "2"}};
      return reply;
    });
    RelayProcess relay(upstream.base_url(), key);
    ASSERT_NE(relay.port(), 0) << relay.log();
    HttpAnswer answer = post(relay.port(), "/v1/responses", user_request("hi"), key);
    EXPECT_EQ(answer.status, 200);
    std::vector<json> events = answer.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(types(events), (std::vector<std::string>{"response.created", "response.failed"}));
    EXPECT_EQ(events.back()["response"]["error"], (json{{"code", c.code}, {"message", c.message}}));
    // The relay passes the failure on after one try, even for a 429 or 500 that came with
    // Retry-After.
    EXPECT_EQ(upstream.requests().size(), 1u);
    EXPECT_TRUE(relay.wait_log(c.message)) << relay.log();
    EXPECT_EQ(relay.log().find(key), std::string::npos) << relay.log();
  }
}

// Two moments to hang up: after some text has been relayed, and before the upstream has sent any
// event, when the relay has no chunk to forward whose failed write could reveal that the client
// left.
TEST(Relay, ClientDisconnectAbortsTheUpstreamRequest) {
  struct Case {
    const char* name;
    std::vector<json> chunks;
    std::string wait_for;
  };
  const Case cases[] = {
      {"while the upstream streams", {delta_chunk({{"content", "partial"}})}, "response.output_text.delta"},
      {"while the upstream is silent", {}, "response.created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream([&](const json&, size_t) {
      Reply reply;
      for (const json& chunk : c.chunks) reply.events.push_back(chunk.dump());
      // The upstream does not finish by itself, so the wait for its client to go is met by the
      // relay dropping the request and not by a normal end.
      reply.hold_open = true;
      return reply;
    });
    RelayProcess relay(upstream.base_url(), key);
    ASSERT_NE(relay.port(), 0) << relay.log();
    HttpAnswer answer = post(relay.port(), "/v1/responses", user_request("hi"), key,
                             [&](const std::string& so_far) { return so_far.find(c.wait_for) != std::string::npos; });
    // Shows that the client left at the intended moment and not because the answer ended early.
    EXPECT_NE(answer.body.find(c.wait_for), std::string::npos);
    EXPECT_TRUE(upstream.wait_client_gone(3s)) << relay.log();
    EXPECT_TRUE(relay.wait_log("outcome=\"client closed\"")) << relay.log();
  }
}

// With 700 ms of silence and a keepalive each 100 ms about six are due; asking for three leaves
// room for a slow machine.
TEST(Relay, KeepsCodexAwakeWhileTheUpstreamIsSilent) {
  FakeUpstream upstream([](const json&, size_t) {
    Reply reply = stream({delta_chunk({{"content", "late"}}, "stop")});
    reply.before_first = 700ms;
    return reply;
  });
  RelayProcess relay(upstream.base_url(), key, {"--keepalive-ms", "100"});
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<std::string> seen = types(post(relay.port(), "/v1/responses", user_request("hi"), key).events());
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(count(seen, "response.in_progress"), 3u);
  EXPECT_EQ(seen.back(), "response.completed");
  // Keepalives only fill the silence before the first upstream event.
  auto first_text = std::ranges::find(seen, "response.output_item.added");
  EXPECT_EQ(std::count(first_text, seen.end(), "response.in_progress"), 0);
}

// The signal must hit a stream that is really open, so the client runs on its own thread and
// reports through a promise once response.created has arrived. The promise is declared before the
// future of that thread: the future is destroyed first and waits for the thread, which still
// refers to the promise.
TEST(Relay, SigtermEndsOpenStreamsAndExitsWithinASecond) {
  FakeUpstream upstream([](const json&, size_t) {
    Reply reply;
    reply.hold_open = true;
    return reply;
  });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::promise<void> created;
  auto client = std::async(std::launch::async, [&] {
    bool told = false;
    return post(relay.port(), "/v1/responses", user_request("hi"), key, [&](const std::string& so_far) {
      // The callback sees the whole text so far each time, so the match repeats once it is found;
      // without the flag a second set_value would throw.
      if (!told && so_far.find("response.created") != std::string::npos) {
        told = true;
        created.set_value();
      }
      // False keeps the client reading, so that it is still connected when the relay shuts down.
      return false;
    });
  });
  ASSERT_EQ(created.get_future().wait_for(5s), std::future_status::ready);
  auto signalled = std::chrono::steady_clock::now();
  relay.process().signal(SIGTERM);
  // Waits longer than the one second allowed below, so a slow exit is reported as slow instead of
  // as no exit at all.
  std::optional<int> status = relay.process().wait(2s);
  auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value());
  // A process killed by SIGTERM's default action fails WIFEXITED; the relay has to catch the
  // signal and return 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(took, 1s);
  // The stream must close with an event that names the reason, not just break off when the process
  // goes.
  std::vector<json> events = client.get().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "response.failed");
  EXPECT_EQ(events.back()["response"]["error"]["message"], "the relay is shutting down");
}

// Ends in its own CRLF so that further header lines can be appended directly, as the Expect and
// Accept-Encoding tests do.
std::string bearer_line(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// All steps share one connection. If the relay left part of the 4000-character message unread, the
// rest would be taken for the start of the next request and a later step would fail.
TEST(Relay, AnswersLeaveTheConnectionReadyForTheNextRequest) {
  FakeUpstream upstream([](const json&, size_t) { return stream({delta_chunk({{"content", "ok"}}, "stop")}); });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  RawConnection connection(relay.port());
  ASSERT_TRUE(connection.connected());
  std::string body = user_request(std::string(4000, 'x'));
  struct Step {
    std::string request;
    int status;
  };
  // Refusals without a body keep the connection; the last two requests arrive in one packet, as a
  // pipelining client sends them.
  const Step steps[] = {
      {raw_request("GET", "/v1/models", bearer_line("wrong")), 401},
      {raw_request("GET", "/v1/embeddings", bearer_line(key)), 404},
      {raw_request("GET", "/relay/key", bearer_line(key)), 204},
      {raw_request("POST", "/v1/responses", bearer_line(key), body), 200},
      {raw_request("GET", "/relay/key", "") + raw_request("POST", "/v1/responses", bearer_line(key), body), 401},
      {"", 200},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request.substr(0, 40));
    // An empty request sends nothing and reads the second answer of the pair sent by the step
    // before: 401 for /relay/key without a bearer, then 200 for the POST, in the order asked.
    if (!step.request.empty()) {
      ASSERT_TRUE(connection.send(step.request));
    }
    std::optional<RawAnswer> answer = connection.read_answer(5s);
    ASSERT_TRUE(answer.has_value()) << relay.log();
    EXPECT_EQ(answer->status, step.status) << answer->head;
    EXPECT_TRUE(answer->has_header("Connection: keep-alive")) << answer->head;
    if (step.status == 200) {
      // Wraps the raw body in an HttpAnswer just to reuse its event parser; the content type is
      // left empty.
      HttpAnswer parsed{200, "", answer->body};
      ASSERT_FALSE(parsed.events().empty());
      EXPECT_EQ(parsed.events().back()["type"], "response.completed");
    }
  }
  // Two steps end in 200, and those two requests are what the upstream sees; neither the refusals
  // nor the 204 from /relay/key reach it.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

// A refused request's body is of no use to anyone: the refusal goes out at once and the connection
// ends with it, whatever part of the body has come.
TEST(Relay, ARefusedRequestWithABodyEndsItsConnection) {
  FakeUpstream upstream([](const json&, size_t) { return stream({delta_chunk({{"content", "ok"}}, "stop")}); });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::string body = user_request(std::string(4000, 'x'));
  const std::pair<std::string, int> refusals[] = {
      {raw_request("POST", "/v1/responses", bearer_line("wrong"), body), 401},
      {raw_request("POST", "/v1/embeddings", bearer_line(key), body), 404},
      {raw_request("POST", "/v1/responses", bearer_line(key) + "Content-Type: text/plain\r\n", body), 415},
  };
  // A fresh connection per case, since each refusal is expected to close the one it came on.
  for (const auto& [request, status] : refusals) {
    SCOPED_TRACE(request.substr(0, 40));
    RawConnection connection(relay.port());
    // Half the body: the answer must not wait for the rest.
    ASSERT_TRUE(connection.send(request.substr(0, request.size() - body.size() / 2)));
    std::optional<RawAnswer> answer = connection.read_answer(5s);
    ASSERT_TRUE(answer.has_value()) << relay.log();
    EXPECT_EQ(answer->status, status) << answer->head;
    EXPECT_TRUE(answer->has_header("Connection: close")) << answer->head;
    EXPECT_TRUE(connection.closed_within(3s));
  }
  EXPECT_EQ(upstream.requests().size(), 0u);
}

// The request is built with its body and then cut by the body's length, so the head describes a
// body that has not been sent. The interim 100 is read as an answer of its own, and the final 200
// follows on the same connection after the body.
TEST(Relay, AClientThatAsksBeforeSendingItsBodyIsToldToGoOn) {
  FakeUpstream upstream([](const json&, size_t) { return stream({delta_chunk({{"content", "ok"}}, "stop")}); });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::string body = user_request("hi");
  RawConnection connection(relay.port());
  std::string head = raw_request("POST", "/v1/responses", bearer_line(key) + "Expect: 100-continue\r\n", body);
  ASSERT_TRUE(connection.send(head.substr(0, head.size() - body.size())));
  std::optional<RawAnswer> go_on = connection.read_answer(5s);
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(connection.send(body));
  std::optional<RawAnswer> answer = connection.read_answer(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);

  // Refused at once, and not told to go on.
  RawConnection refused(relay.port());
  std::string wrong = raw_request("POST", "/v1/responses", bearer_line("wrong") + "Expect: 100-continue\r\n", body);
  ASSERT_TRUE(refused.send(wrong.substr(0, wrong.size() - body.size())));
  // This reads the first answer on the connection, so a 100 sent ahead of the refusal would show
  // up here in place of the 401.
  std::optional<RawAnswer> refusal = refused.read_answer(5s);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 401);
  EXPECT_TRUE(refused.closed_within(3s));
}

// The client offers zstd and gzip in both cases. The 401 is given for a wrong key and the 404
// after the key was accepted, so errors from before and after that check are covered.
TEST(Relay, ErrorAnswersAreNeverCompressed) {
  FakeUpstream upstream([](const json&, size_t) { return Reply{}; });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  struct Case {
    std::string bearer;
    int status;
  };
  for (const Case& c : {Case{"wrong", 401}, Case{key, 404}}) {
    RawConnection connection(relay.port());
    ASSERT_TRUE(connection.send(raw_request("GET", "/v1/models", bearer_line(c.bearer) + "Accept-Encoding: zstd,gzip\r\n")));
    std::optional<RawAnswer> answer = connection.read_answer(5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->head.find("Content-Encoding"), std::string::npos) << answer->head;
    // Parsing without exceptions turns unreadable bytes into a discarded value, for which
    // contains() is false: a compressed body fails the check with its text shown instead of
    // throwing.
    EXPECT_TRUE(json::parse(answer->body, nullptr, false).contains("error")) << answer->body;
  }
}

// The upstream would stay silent for 10 s, far past the 0.4 s limit, so it is the relay that gives
// up. The limit counts what the upstream sends; the relay's own keepalives to the client, one per
// 100 ms, must not reset it.
TEST(Relay, ASilentUpstreamFailsTheResponseAfterTheIdleLimit) {
  FakeUpstream upstream([](const json&, size_t) {
    Reply reply;
    reply.silent_for = 10s;
    return reply;
  });
  RelayProcess relay(upstream.base_url(), key, {"--upstream-idle-timeout", "0.4", "--keepalive-ms", "100"});
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<json> events = post(relay.port(), "/v1/responses", user_request("hi"), key).events();
  ASSERT_FALSE(events.empty());
  std::vector<std::string> seen = types(events);
  // Keepalives went out meanwhile, and did not keep the response open.
  EXPECT_GE(count(seen, "response.in_progress"), 1u);
  EXPECT_EQ(seen.back(), "response.failed");
  EXPECT_EQ(events.back()["response"]["error"]["message"],
            "the upstream sent nothing for 0.4 s; the relay stopped waiting for it");
}

// The upstream may answer a streaming request with one whole JSON document. The client must still
// get events: text and tool call become two output items in that order, and an error document
// becomes response.failed despite the missing stream.
TEST(Relay, ACompletionDocumentAnsweredToAStreamReadsAsAStream) {
  json tools = json::array({{{"type", "function"}, {"name", "exec_command"}, {"description", "run"},
                             {"parameters", {{"type", "object"}, {"properties", json::object()}}}}});
  json request = json::parse(user_request("hi"));
  // Declares exec_command, the tool that the first document calls.
  request["tools"] = tools;
  struct Case {
    const char* name;
    json document;
    std::string last_type;
  };
  const Case cases[] = {
      {"text and a tool call",
       {{"choices",
         {{{"index", 0},
           {"message",
            {{"role", "assistant"},
             {"content", "Running it."},
             {"tool_calls",
              {{{"id", "call_1"}, {"type", "function"},
                {"function", {{"name", "exec_command"}, {"arguments", "{\"cmd\":\"ls\"}"}}}}}}}},
           {"finish_reason", "tool_calls"}}}}},
       "response.completed"},
      {"an error", {{"error", {{"message", "model overloaded"}, {"type", "server_error"}}}}, "response.failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream([&](const json&, size_t) {
      Reply reply;
      reply.document = true;
      reply.body = c.document.dump();
      return reply;
    });
    RelayProcess relay(upstream.base_url(), key);
    ASSERT_NE(relay.port(), 0) << relay.log();
    std::vector<json> events = post(relay.port(), "/v1/responses", request.dump(), key).events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], c.last_type) << events.back();
    if (c.last_type == "response.completed") {
      const json& output = events.back()["response"]["output"];
      ASSERT_EQ(output.size(), 2u) << output;
      EXPECT_EQ(output[0]["content"][0]["text"], "Running it.");
      EXPECT_EQ(output[1]["type"], "function_call");
      EXPECT_EQ(output[1]["name"], "exec_command");
      EXPECT_EQ(output[1]["arguments"], "{\"cmd\":\"ls\"}");
    } else {
      // Searched for the upstream's words rather than compared whole, which leaves the relay free
      // to put text of its own around them.
      std::string message = events.back()["response"]["error"]["message"];
      EXPECT_NE(message.find("model overloaded"), std::string::npos) << message;
    }
  }
}

// A status of -1 means that the program did not exit by itself: it was ended by a signal or was
// still running when the wait ran out.
struct BrellixRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Output goes to files in a temporary directory and is read after the wait, so a program that has
// exited has written all of it. The directory is declared before the child and therefore outlives
// it.
BrellixRun run_brellix(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  TempDir dir(std::filesystem::temp_directory_path().string());
  std::vector<std::string> argv = {BRELLIX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, env, dir.file("out"), dir.file("err"));
  std::optional<int> status = child.wait(5s);
  BrellixRun run;
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  run.out = read_file(dir.file("out"));
  run.err = read_file(dir.file("err"));
  return run;
}

// Exit codes tell the kinds of ending apart: 2 for a command line that lacks something, 1 for a
// failure while starting, 0 for success. An empty BRELLIX_UPSTREAM counts as missing. The printed
// configuration names the variable that holds the key and must not show its value.
TEST(Relay, CommandLine) {
  BrellixRun usage = run_brellix({"--port", "4444"}, {"BRELLIX_UPSTREAM="});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "brellix: missing --upstream (or BRELLIX_UPSTREAM)\nRun 'brellix --help' for usage.\n");
  EXPECT_EQ(usage.out, "");

  BrellixRun print = run_brellix({"--print-config", "--port", "4600", "--upstream", "https://api.deepseek.com/v1"},
                          {"BRELLIX_API_KEY=" + key});
  EXPECT_EQ(print.status, 0);
  EXPECT_NE(print.out.find("base_url = \"http://127.0.0.1:4600/v1\"\nwire_api = \"responses\"\nenv_key = \"BRELLIX_API_KEY\"\n"),
            std::string::npos)
      << print.out;
  EXPECT_EQ(print.out.find(key), std::string::npos);

  BrellixRun version = run_brellix({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "brellix " BRELLIX_VERSION "\n");

  FakeUpstream upstream([](const json&, size_t) { return Reply{}; });
  // Holds its port for the rest of the test, so the second program asking for the same number has
  // to fail with the system's own error text.
  RelayProcess first(upstream.base_url(), key);
  ASSERT_NE(first.port(), 0);
  BrellixRun taken = run_brellix({"--port", std::to_string(first.port()), "--upstream", upstream.base_url()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "brellix: cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use\n");
}

}  // namespace relay_test
}  // namespace brellix::testing
