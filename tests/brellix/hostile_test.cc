// Hostile traffic against the relay process: each case sends one kind of abuse, bounded in count
// and time, on 127.0.0.1 only, and shows the relay alive, serving others and within its memory.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "sse_reader.h"
#include "raw_http.h"
#include "relay_process.h"

namespace brellix::testing {
namespace hostile_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string key = "sk-hostile-test-77c1";
// The memory figures are in kB, so n * mib_kb stands for n MiB: the allowance of 16 * mib_kb used
// below is 16384 kB.
constexpr long mib_kb = 1024;

// An ordinary Codex request, answered in full while the abuse goes on.
::testing::AssertionResult serves_others(const RelayProcess& relay) {
  HttpAnswer answer = post(relay.port(), "/v1/responses", user_request("still there?"), key);
  std::vector<json> events = answer.events();
  // The order of the conditions matters: back() on an empty vector is undefined, so the emptiness
  // check has to come before the look at the last event.
  if (answer.status != 200 || events.empty() || events.back()["type"] != "response.completed") {
    return ::testing::AssertionFailure() << "status " << answer.status << ", body " << answer.body.substr(0, 300)
                                         << "\nlog:\n" << relay.log();
  }
  return ::testing::AssertionSuccess();
}

// A zero wait asks without blocking, and an empty result means that no exit has been seen yet.
bool alive(RelayProcess& relay) { return !relay.process().wait(0ms).has_value(); }

// The line brings its own CRLF, so two calls in a row make two header lines. The blank line that
// ends a head is left to the caller.
std::string bearer_line(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// The relay under test is built like this test. Under AddressSanitizer freed memory waits in
// quarantine, so a memory bound says nothing there; elsewhere than Linux there is no /proc.
std::optional<Memory> relay_memory(RelayProcess& relay) {
#if defined(__SANITIZE_ADDRESS__)
  (void)relay;
  // Callers compare memory only when both readings exist, so an empty one drops the bound while
  // the rest of the test still runs.
  return std::nullopt;
#else
  return process_memory(relay.process().pid());
#endif
}

// Raises the soft limit only, up to the hard limit, and never lowers it: with a soft limit of 1024
// and 4096 wanted, the result is 4096, or 2048 if that is the hard limit. Falling short is not
// reported. Child processes inherit the limit, so tests call this before they start the relay.
void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Hostile, DeeplyNestedJsonIsRefusedWith400) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  // The brackets balance, so depth is the only thing wrong with this value.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string cases[] = {
      R"({"model":"m1","input":[],"tools":[{"type":"function","name":"f","parameters":)" + deep + "}]}",
      R"({"model":"m1","input":[{"type":"function_call_output","call_id":"c1","output":)" + deep + "}]}",
  };
  for (const std::string& body : cases) {
    HttpAnswer answer = post(relay.port(), "/v1/responses", body, key);
    EXPECT_EQ(answer.status, 400);
    json error = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(error["error"]["code"], "invalid_json") << answer.body;
    EXPECT_TRUE(alive(relay)) << relay.log();
  }
  EXPECT_TRUE(serves_others(relay));
  // The one request is that of serves_others, so neither nested body was passed on.
  EXPECT_TRUE(upstream.requests().size() == 1u);
}

TEST(Hostile, IdleAndTricklingConnectionsCostNobodyElseTheirTurn) {
  // The test holds 1200 client connections at once, more than a common soft limit of 1024
  // descriptors allows.
  raise_descriptor_limit(4096);
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key, {"--header-timeout", "1.5"});
  ASSERT_NE(relay.port(), 0) << relay.log();

  std::vector<RawConnection> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(relay.port());
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  std::vector<RawConnection> trickling;
  for (int i = 0; i < 200; ++i) {
    trickling.emplace_back(relay.port());
    ASSERT_TRUE(trickling.back().connected()) << i;
  }
  // A byte a quarter second from each: the head never completes within the deadline.
  const std::string head = raw_request("POST", "/v1/responses", bearer_line(key) + "X-Pad: " + std::string(200, 'p') + "\r\n");
  // Shared with the sender thread, hence atomic. From the thread's start to its join the test uses
  // EXPECT only: an ASSERT would return early and destroy a joinable std::thread, which terminates
  // the whole test program.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (size_t at = 0; sending && at < head.size(); ++at) {
      // The result of send is ignored because sends are bound to fail once the relay has cut a
      // connection off.
      for (RawConnection& c : trickling) c.send(head.substr(at, 1));
      std::this_thread::sleep_for(250ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(serves_others(relay)) << "round " << i;
    std::this_thread::sleep_for(300ms);
  }
  // The head deadline runs from the first byte, not from the last: every trickler is cut off.
  size_t cut_off = 0;
  // The sender keeps running during this check, so the connections are not closed for silence. The
  // head is over 200 bytes long, which takes more than 50 s at four bytes a second; a deadline
  // renewed by each byte would leave them open far beyond the 3 s.
  for (RawConnection& c : trickling) cut_off += c.closed_within(3s) ? 1 : 0;
  sending = false;
  // The thread uses `trickling` and `head` by reference, so it must have ended before they go out
  // of scope.
  sender.join();
  EXPECT_EQ(cut_off, trickling.size());
  EXPECT_TRUE(relay.wait_log("status=408")) << relay.log();
  EXPECT_TRUE(relay.wait_log("request head not complete within 1.5 s"));
  // A connection that never sends a byte has the same deadline, from its accept.
  size_t idle_closed = 0;
  // Every hundredth connection stands for the rest: indexes 0, 100 and so on to 900, which makes
  // ten, the same as 1000 / 100.
  for (size_t i = 0; i < idle.size(); i += 100) idle_closed += idle[i].closed_within(3s) ? 1 : 0;
  EXPECT_EQ(idle_closed, idle.size() / 100);
  EXPECT_TRUE(serves_others(relay));
}

TEST(Hostile, HundredsOfStreamsAtOnce) {
  raise_descriptor_limit(4096);
  constexpr int streams = 256;
  FakeUpstream upstream(
      [](const json&, size_t) {
        Reply reply = stream({delta_chunk({{"content", "held"}}, "stop")});
        // The delay keeps the streams waiting on the upstream while the remaining clients connect
        // and the probe is sent.
        reply.before_first = 1500ms;
        return reply;
      },
      streams + 16);
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> clients;
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back(relay.port());
    ASSERT_TRUE(clients.back().send(raw_request("POST", "/v1/responses", bearer_line(key), user_request("hold"))));
  }
  // While every stream waits on the upstream, a new request is still answered.
  RawConnection probe(relay.port());
  ASSERT_TRUE(probe.send(raw_request("GET", "/relay/key", bearer_line(key))));
  std::optional<RawAnswer> probed = probe.read_answer(5s);
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->status, 204);
  int completed = 0;
  for (RawConnection& c : clients) {
    std::optional<RawAnswer> answer = c.read_answer(20s);
    // A client without an answer doesn't end the loop; it shows up as a shortfall in `completed`.
    if (!answer) continue;
    HttpAnswer parsed{answer->status, "", answer->body};
    std::vector<json> events = parsed.events();
    // The conditional binds more loosely than && and ==, so the whole test picks 1 or 0.
    completed += !events.empty() && events.back()["type"] == "response.completed" ? 1 : 0;
  }
  EXPECT_EQ(completed, streams) << relay.log().substr(0, 2000);
  // Exactly one upstream request for each client: none was repeated, and the key check was not
  // forwarded.
  EXPECT_EQ(upstream.requests().size(), static_cast<size_t>(streams));
}

// Reads an answer after sending as much of `body` as the relay takes before it answers.
std::optional<RawAnswer> send_until_answered(RawConnection& c, const std::string& head, size_t body_size,
                                             bool chunked, size_t& sent) {
  c.send(head);
  const std::string piece(256 * 1024, 'a');
  // 40000 is hexadecimal for 262144, the size of `piece`, so each send is one whole chunk. The
  // closing zero chunk is never sent, so a chunked body can only be answered before its end.
  const std::string framed = chunked ? "40000\r\n" + piece + "\r\n" : piece;
  // `sent` counts body bytes without the chunk framing, and includes bytes that may still sit in
  // socket buffers.
  for (sent = 0; sent < body_size; sent += piece.size()) {
    pollfd p{c.fd(), POLLIN, 0};
    // With a zero timeout poll returns at once. A readable socket means an answer or a close has
    // arrived, so sending stops.
    if (poll(&p, 1, 0) > 0) break;
    // A failed send can mean that the relay has already answered and closed, so the answer is
    // still read below.
    if (!c.send(framed)) break;
  }
  return c.read_answer(5s);
}

TEST(Hostile, BodiesOverTheLimitAreRefusedUnread) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key, {"--max-body-bytes", "4000000"});
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::optional<Memory> before = relay_memory(relay);
  struct Case {
    const char* name;
    std::string head;
    size_t body_size;
    bool chunked;
  };
  // The first case gives its size away in the head; the second announces none, so its excess can
  // only be found by counting what arrives.
  const Case cases[] = {
      {"100 MB declared",
       "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + bearer_line(key) + "Content-Length: 100000000\r\n\r\n",
       100'000'000, false},
      {"1 GB chunked", "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + bearer_line(key) + "Transfer-Encoding: chunked\r\n\r\n",
       1'000'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(relay.port());
    size_t sent = 0;
    std::optional<RawAnswer> answer = send_until_answered(connection, c.head, c.body_size, c.chunked, sent);
    ASSERT_TRUE(answer.has_value()) << relay.log();
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(json::parse(answer->body, nullptr, false)["error"]["code"], "request_too_large") << answer->body;
    EXPECT_TRUE(answer->has_header("Connection: close"));
    // At most a quarter may have left the client: 25,000,000 bytes of the declared body,
    // 250,000,000 of the chunked one.
    EXPECT_LT(sent, c.body_size / 4);
    EXPECT_TRUE(connection.closed_within(3s));
  }
  EXPECT_TRUE(serves_others(relay));
  std::optional<Memory> after = relay_memory(relay);
  if (before && after) {
    // The bound is 11718 + 16384 = 28102 kB. Holding the whole 100 MB body would take about 97656
    // kB and break it.
    EXPECT_LT(after->peak_kb - before->rss_kb, 3 * 4000000 / 1024 + 16 * mib_kb);
  }
  EXPECT_TRUE(upstream.requests().size() == 1u);
}

TEST(Hostile, ALargeBodyPeaksNearThreeTimesItsSize) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  // A first request before the baseline lets whatever the relay allocates once be counted in
  // `before`, not against the large body.
  EXPECT_TRUE(serves_others(relay));
  std::optional<Memory> before = relay_memory(relay);
  const std::string body = user_request(std::string(24 * 1024 * 1024, 'b'));
  HttpAnswer answer = post(relay.port(), "/v1/responses", body, key);
  EXPECT_EQ(answer.status, 200);
  ASSERT_FALSE(answer.events().empty());
  EXPECT_EQ(answer.events().back()["type"], "response.completed");
  std::optional<Memory> after = relay_memory(relay);
  if (before && after) {
    long body_kb = static_cast<long>(body.size() / 1024);
    // The text, and while it is parsed the JSON library's token buffer and the value itself, which
    // takes each string by move; every later form (mapped request, upstream body) is built after the
    // one before it is dropped.
    EXPECT_LT(after->peak_kb - before->rss_kb, 3 * body_kb + 16 * mib_kb)
        << "grew " << (after->peak_kb - before->rss_kb) / 1024 << " MiB for a " << body_kb / 1024 << " MiB body";
  }
  EXPECT_TRUE(serves_others(relay));
}

TEST(Hostile, AnUpstreamLineWithoutEndAddsNoCopyOnTheWay) {
  // This must stay above SseReader::max_line, or the overflow expected below would not occur.
  constexpr size_t line_size = 50 * 1024 * 1024;
  FakeUpstream upstream([](const json& body, size_t) {
    // Only the request under test gets the endless line; the one from serves_others, known by its
    // text, gets an ordinary answer.
    if (body["messages"][0]["content"] == "still there?") return stream({delta_chunk({{"content", "ok"}}, "stop")});
    Reply reply;
    reply.raw = "data: " + std::string(line_size, 'c');
    return reply;
  });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::optional<Memory> before = relay_memory(relay);
  HttpAnswer answer = post(relay.port(), "/v1/responses", user_request("long line"), key);
  EXPECT_EQ(answer.status, 200);
  ASSERT_FALSE(answer.events().empty());
  EXPECT_EQ(answer.events().back()["type"], "response.failed");
  EXPECT_EQ(answer.events().back()["response"]["error"]["message"], SseReader::overflow_message);
  EXPECT_TRUE(alive(relay));
  std::optional<Memory> after = relay_memory(relay);
  if (before && after) {
    // The event reader holds at most its line limit, once; the body path between libcurl and the
    // reader adds nothing.
    EXPECT_LT(after->peak_kb - before->rss_kb, static_cast<long>(SseReader::max_line / 1024) + 24 * mib_kb)
        << "grew " << (after->peak_kb - before->rss_kb) / 1024 << " MiB";
  }
  EXPECT_TRUE(serves_others(relay));
}

TEST(Hostile, MoreThanOneAuthorizationHeaderIsRefused) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  // Each pair rules out one lenient reading: merging equal values would let the first through,
  // taking the last header the second, and taking the first header the third.
  const std::pair<std::string, std::string> cases[] = {{key, key}, {"wrong", key}, {key, "wrong"}};
  for (const auto& [first, second] : cases) {
    RawConnection connection(relay.port());
    ASSERT_TRUE(connection.send(
        raw_request("POST", "/v1/responses", bearer_line(first) + bearer_line(second), user_request("hi"))));
    std::optional<RawAnswer> answer = connection.read_answer(5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(json::parse(answer->body, nullptr, false)["error"]["message"], "more than one Authorization header");
  }
  // This has to come before serves_others, which sends a request upstream itself.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(serves_others(relay));
}

TEST(Hostile, NoRequestWritesALogLineOfItsOwn) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  const std::string forged = "2030-01-01T00:00:00.000Z req=forged";
  // A plain space would end the target within the request line, so it is percent-encoded here.
  const std::string forged_target = "2030-01-01T00:00:00.000Z%20req=forged";
  // Raw line breaks and other controls cannot reach the log through a head: the HTTP parser
  // refuses them. Encoded ones in the target, tabs in header values and anything in the body can.
  const std::string requests[] = {
      raw_request("GET", "/v1/x%0A" + forged_target, bearer_line(key)),
      raw_request("GET", "/v1/x%0D%0A" + forged_target, bearer_line(key)),
      raw_request("GET", "/v1/x\n" + forged, bearer_line(key)),
      raw_request("POST", "/v1/responses", bearer_line(key) + "session-id: a\t" + forged + "\r\n",
                  json{{"model", "m\n" + forged}, {"input", json::array()}}.dump()),
  };
  for (const std::string& request : requests) {
    RawConnection connection(relay.port());
    ASSERT_TRUE(connection.send(request));
    // Any status will do, since only the log matters here.
    EXPECT_TRUE(connection.read_answer(5s).has_value());
  }
  // The log is copied once below, so the test first waits for a trace of the last request, the
  // only one that sends a session-id.
  EXPECT_TRUE(relay.wait_log("session=")) << relay.log();
  std::string log = relay.log();
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    EXPECT_FALSE(line.starts_with("2030-")) << line;
    EXPECT_FALSE(line.starts_with("\r2030-")) << line;
    // Without the npos case, npos + 1 would wrap to 0 and the loop would start over for good.
    start = end == std::string::npos ? log.size() : end + 1;
  }
  // These three show that the texts did reach the log in escaped form; otherwise the loop above
  // would also pass on a log that had dropped them.
  EXPECT_NE(log.find("/v1/x%0A2030"), std::string::npos) << log;
  EXPECT_NE(log.find("session=\"a\\t2030"), std::string::npos) << log;
  EXPECT_NE(log.find("model=\"m\\n2030"), std::string::npos) << log;
}

TEST(Hostile, SighupIsLoggedAndTheRelayServesOn) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  relay.process().signal(SIGHUP);
  // Waiting for the line first makes sure the signal has been handled before the relay is checked.
  // Unhandled, SIGHUP ends a process by default.
  EXPECT_TRUE(relay.wait_log("received SIGHUP")) << relay.log();
  EXPECT_TRUE(alive(relay));
  EXPECT_TRUE(serves_others(relay));
}

TEST(Hostile, TheUsersOpenAiKeyIsNeverTheRelays) {
  const std::string openai_key = "sk-users-own-openai-key";
  FakeUpstream upstream(short_answer());
  // The relay gets no key of its own, and the empty BRELLIX_API_KEY keeps the test independent of
  // the environment it runs in.
  RelayProcess relay(upstream.base_url(), "", {}, {"BRELLIX_API_KEY=", "OPENAI_API_KEY=" + openai_key});
  ASSERT_NE(relay.port(), 0) << relay.log();
  // Not demanded from callers...
  EXPECT_EQ(post(relay.port(), "/v1/responses", user_request("a"), "").status, 200);
  EXPECT_EQ(post(relay.port(), "/v1/responses", user_request("b"), "caller-token").status, 200);
  // ...and not sent upstream.
  std::vector<ReceivedRequest> received = upstream.requests();
  // The posts ran one after the other, so index 0 is the caller without a token and index 1 the
  // one with it.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].authorization, "");
  EXPECT_EQ(received[1].authorization, "Bearer caller-token");
  EXPECT_EQ(relay.log().find(openai_key), std::string::npos);
  EXPECT_NE(relay.log().find("forwarding callers' keys"), std::string::npos) << relay.log();
}

}  // namespace hostile_test
}  // namespace brellix::testing
