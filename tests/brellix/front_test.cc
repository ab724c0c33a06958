// The relay's front at its limits and towards strangers: the stream cap, requests from web pages,
// how a closing answer ends, a machine short of descriptors, what the log keeps, a broken loop.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "raw_http.h"
#include "relay_process.h"

namespace brellix::testing {
namespace front_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string key = "sk-front-test-41d7";

std::string bearer_line(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

TEST(Front, BeyondTheStreamCapTheNextRequestIsToldToComeBack) {
  FakeUpstream upstream([](const json& body, size_t) {
    if (body["messages"][0]["content"] != "hold") return stream({delta_chunk({{"content", "ok"}}, "stop")});
    Reply reply;
    reply.events = {delta_chunk({{"content", "held"}}).dump()};
    reply.hold_open = true;
    return reply;
  });
  RelayProcess relay(upstream.base_url(), key, {"--max-streams", "2"});
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(relay.port());
    ASSERT_TRUE(held.back().send(raw_request("POST", "/v1/responses", bearer_line(key), user_request("hold"))));
  }
  ASSERT_TRUE(upstream.wait_requests(2, 5s));

  RawConnection third(relay.port());
  ASSERT_TRUE(third.send(raw_request("POST", "/v1/responses", bearer_line(key), user_request("third"))));
  std::optional<RawAnswer> refused = third.read_answer(5s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(refused->has_header("Retry-After: 1")) << refused->head;
  EXPECT_EQ(json::parse(refused->body, nullptr, false)["error"]["code"], "server_busy") << refused->body;
  // The relay serves on: requests that need no stream, and the streams it holds.
  ASSERT_TRUE(third.send(raw_request("GET", "/relay/key", bearer_line(key))));
  std::optional<RawAnswer> key_check = third.read_answer(5s);
  ASSERT_TRUE(key_check.has_value());
  EXPECT_EQ(key_check->status, 204);
  for (RawConnection& c : held) EXPECT_TRUE(c.read_until("held", 5s));
  EXPECT_EQ(upstream.requests().size(), 2u);

  // Once a held stream ends, its place is free again.
  held.clear();
  ASSERT_TRUE(upstream.wait_client_gone(5s));
  ASSERT_TRUE(relay.wait_log("outcome=\"client closed\"")) << relay.log();
  int status = 0;
  for (int attempt = 0; attempt < 20 && status != 200; ++attempt) {
    status = post(relay.port(), "/v1/responses", user_request("after"), key).status;
    if (status == 503) std::this_thread::sleep_for(50ms);  // as Retry-After asks, if a little sooner
  }
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(relay.process().wait(0ms).has_value());
}

// A web page can send a no-cors POST to a loopback port, or reach it under its own name after DNS
// rebinding; neither gets as far as the upstream, with or without a relay key.
TEST(Front, RequestsFromWebPagesAreRefused) {
  FakeUpstream upstream(short_answer());
  RelayProcess keyless(upstream.base_url(), "");
  RelayProcess keyed(upstream.base_url(), key);
  ASSERT_NE(keyless.port(), 0) << keyless.log();
  ASSERT_NE(keyed.port(), 0) << keyed.log();
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    std::string headers;
    int status;
  };
  const std::string port = std::to_string(keyless.port());
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n" + json_type, 200},
      {"Host: 127.0.0.1:" + port + "\r\n" + json_type, 200},
      {"Host: localhost:" + port + "\r\n" + json_type, 200},
      {"Host: LocalHost\r\n" + json_type, 200},
      {"Host: [::1]:" + port + "\r\n" + json_type, 200},
      {"Host: attacker.example:" + port + "\r\n" + json_type, 421},
      {"Host: 127.0.0.1.attacker.example\r\n" + json_type, 421},
      {"Host: localhost:80x\r\n" + json_type, 421},
      {"Host: \r\n" + json_type, 400},
      {json_type, 400},
      {"Host: 127.0.0.1\r\n" + json_type + "Origin: https://attacker.example\r\n", 403},
      {"Host: 127.0.0.1\r\n" + json_type + "Origin: null\r\n", 403},
      {"Host: 127.0.0.1\r\n" + json_type + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"Host: 127.0.0.1\r\n" + json_type + "Sec-Fetch-Site: same-site\r\n", 403},
      {"Host: 127.0.0.1\r\n" + json_type + "Sec-Fetch-Site: none\r\n", 200},
      {"Host: 127.0.0.1\r\n" + json_type + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"Host: 127.0.0.1\r\nContent-Type: text/plain\r\n", 415},
      {"Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n", 415},
      {"Host: 127.0.0.1\r\n", 415},
      {"Host: 127.0.0.1\r\nContent-Type: Application/JSON; charset=utf-8\r\n", 200},
  };
  const std::string body = user_request("hi");
  size_t passed = 0;
  for (RelayProcess* relay : {&keyless, &keyed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((relay == &keyed ? "keyed: " : "keyless: ") + c.headers);
      RawConnection connection(relay->port());
      std::string auth = relay == &keyed ? bearer_line(key) : "";
      ASSERT_TRUE(connection.send("POST /v1/responses HTTP/1.1\r\n" + c.headers + auth + "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
      std::optional<RawAnswer> answer = connection.read_answer(5s);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status) << answer->body;
      passed += answer->status == 200 ? 1 : 0;
    }
  }
  // A page that knows no key is refused as a page, before the key is asked for.
  RawConnection no_key(keyed.port());
  ASSERT_TRUE(no_key.send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json_type + "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  std::optional<RawAnswer> unauthorised = no_key.read_answer(5s);
  ASSERT_TRUE(unauthorised.has_value());
  EXPECT_EQ(unauthorised->status, 401);
  EXPECT_EQ(upstream.requests().size(), passed);
}

// An HTTP/1.0 keep-alive client gets a stream that ends by the close; it sends its next request
// while the stream runs, and reads a little slower than the relay writes. The close must not throw
// away the end of the stream.
TEST(Front, AClosingStreamEndsInEofNotReset) {
  FakeUpstream upstream([](const json&, size_t) {
    std::vector<json> chunks;
    for (int i = 0; i < 300; ++i) chunks.push_back(delta_chunk({{"content", std::string(10000, 'a' + i % 26)}}));
    chunks.push_back(delta_chunk({{"content", "."}}, "stop"));
    return stream(chunks);
  });
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  RawConnection connection(relay.port());
  const std::string body = user_request("long");
  ASSERT_TRUE(connection.send("POST /v1/responses HTTP/1.0\r\nConnection: keep-alive\r\n" + bearer_line(key) +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body));
  // The next request goes once the answer has started: the relay holds it unread.
  ASSERT_TRUE(connection.read_until("response.created", 5s));
  ASSERT_TRUE(connection.send(raw_request("GET", "/relay/key", bearer_line(key))));
  std::string received;
  char buffer[8192];
  int error = 0;
  while (true) {
    ssize_t got = recv(connection.fd(), buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    received.append(buffer, static_cast<size_t>(got));
    // A little slower than the relay writes: the end is still in flight when the stream is over.
    if (received.size() % (64 * 1024) < static_cast<size_t>(got)) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_GT(received.size(), 3'000'000u);
  EXPECT_NE(received.find("\"type\":\"response.completed\""), std::string::npos) << received.substr(received.size() - 300);
}

// Connections that never send a byte, in numbers past what a low descriptor limit allows: the
// oldest make room, and a real request is answered.
TEST(Front, UnderALowDescriptorLimitARealRequestIsAnswered) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key, {"--header-timeout", "60"}, {},
                     {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""});
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> idle;
  for (int i = 0; i < 150; ++i) idle.emplace_back(relay.port());
  RawConnection real(relay.port());
  ASSERT_TRUE(real.send(raw_request("POST", "/v1/responses", bearer_line(key), user_request("real"))));
  std::optional<RawAnswer> answer = real.read_answer(5s);
  ASSERT_TRUE(answer.has_value()) << relay.log();
  EXPECT_EQ(answer->status, 200);
  // The ones closed to make room were the oldest.
  EXPECT_TRUE(idle.front().closed_within(1s));
}

TEST(Front, TheLogKeepsNoKeyAndNoQuery) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  const std::string requests[] = {
      raw_request("GET", "/v1/models?api_key=" + key, bearer_line(key)),
      raw_request("GET", "/v1/" + key, bearer_line(key)),
      raw_request("GET", "/v1/models?api_key=" + key, bearer_line("wrong")),
      raw_request("POST", "/v1/responses?api_key=" + key, bearer_line(key) + "session-id: " + key + "\r\n",
                  user_request("hi")),
  };
  for (const std::string& request : requests) {
    RawConnection connection(relay.port());
    ASSERT_TRUE(connection.send(request));
    EXPECT_TRUE(connection.read_answer(5s).has_value());
  }
  ASSERT_TRUE(relay.wait_log("outcome=\"completed\"")) << relay.log();
  std::string log = relay.log();
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  EXPECT_EQ(log.find("api_key"), std::string::npos) << log;
  EXPECT_NE(log.find("/v1/[redacted]"), std::string::npos) << log;
}

#ifdef __linux__
// poll() fails with EINVAL once its set outgrows the descriptor limit: lowered under a running
// relay, the loop cannot go on, and the relay must end rather than live on serving nothing.
TEST(Front, ALoopThatCannotPollEndsTheRelay) {
  FakeUpstream upstream(short_answer());
  RelayProcess relay(upstream.base_url(), key);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> open;
  for (int i = 0; i < 8; ++i) open.emplace_back(relay.port());
  ASSERT_TRUE(open.back().send(raw_request("GET", "/relay/key", bearer_line(key))));
  ASSERT_TRUE(open.back().read_answer(5s).has_value());
  rlimit tiny{4, 4};
  ASSERT_EQ(prlimit(relay.process().pid(), RLIMIT_NOFILE, &tiny, nullptr), 0) << std::strerror(errno);
  std::optional<int> status = relay.process().wait(5s);
  ASSERT_TRUE(status.has_value()) << relay.log();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(relay.log().find("cannot go on serving: waiting for connections failed"), std::string::npos) << relay.log();
}
#endif

}  // namespace front_test
}  // namespace brellix::testing
