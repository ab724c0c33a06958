// The relay's HTTP/1.1 front, probed with raw bytes: what each request is answered, and whether
// the connection then carries another request or closes. A keyless relay, so that every case
// reaches the framing and routing it is about.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "raw_http.h"
#include "relay_process.h"

namespace brellix::testing {
namespace http_conformance_test {

using nlohmann::json;
using namespace std::chrono_literals;

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// One exchange: bytes sent, then the statuses of the answers they draw, in order.
struct Step {
  std::string bytes;
  std::vector<int> statuses;
  /// Read the answers as answers to HEAD: a head only.
  bool head = false;
  /// Before the next step, make sure the relay has read these bytes (see `probe`).
  bool settle = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  /// Whether the connection then carries another request; otherwise the relay closes it.
  bool stays_open;
  /// A header line the last answer carries.
  std::string header = {};
};

// `body` as one chunk and the last chunk.
std::string fmt_chunk(const std::string& body) { return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body); }

std::vector<int> times(int status, int count) { return std::vector<int>(static_cast<size_t>(count), status); }

constexpr const char* host = "Host: 127.0.0.1\r\n";

TEST(HttpConformance, StatusesAndConnectionsFollowHttp11) {
  FakeUpstream upstream([](const json&, size_t) { return stream({delta_chunk({{"content", "ok"}}, "stop")}); });
  RelayProcess relay(upstream.base_url(), "");
  ASSERT_NE(relay.port(), 0) << relay.log();
  const std::string body = user_request("hi");
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string post_head = "POST /v1/responses HTTP/1.1\r\n" + std::string(host) + "Content-Type: application/json\r\n";
  // About the size of a real client's key check, so that a thousand reach past one read.
  const std::string key_check =
      "GET /relay/key HTTP/1.1\r\n" + std::string(host) + "User-Agent: " + std::string(240, 'u') + "\r\n\r\n";
  const std::string chunked_body = fmt_chunk(body);
  const std::string absolute = "GET http://127.0.0.1:" + std::to_string(relay.port()) + "/relay/key HTTP/1.1\r\n" + host + "\r\n";

  const Case cases[] = {
      // Pipelining: every answer, in order, however far past one read the requests reach.
      {"1000 pipelined key checks", {{repeated(key_check, 1000), times(204, 1000)}}, true},
      {"1000 key checks behind a stream",
       {{post_head + length + "\r\n" + body + repeated(key_check, 1000), [] {
           std::vector<int> s = {200};
           s.resize(1001, 204);
           return s;
         }()}},
       true},
      // Trailer fields are not headers.
      {"chunked body with trailers",
       {{post_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body.substr(0, chunked_body.size() - 2) +
             "session-id: from-the-trailer\r\nAuthorization: Bearer trailer-token\r\n\r\n",
         {200}}},
       true},
      // Expectations.
      {"Expect: 100-Continue in another case", {{post_head + length + "Expect: 100-Continue\r\n\r\n", {100}}, {body, {200}}}, true},
      {"Expect with trailing space", {{post_head + length + "Expect: 100-continue \r\n\r\n", {100}}, {body, {200}}}, true},
      // The head alone first: a 100 sent to it would come before the 200.
      {"HTTP/1.0 expectation is ignored",
       {{"POST /v1/responses HTTP/1.0\r\nContent-Type: application/json\r\n" + length + "Expect: 100-continue\r\n\r\n", {},
         false, true},
        {body, {200}}},
       false},
      // Methods and targets.
      {"HEAD of a route", {{"HEAD /relay/key HTTP/1.1\r\n" + std::string(host) + "\r\n", {204}, true}}, true},
      {"HEAD of no route", {{"HEAD /nowhere HTTP/1.1\r\n" + std::string(host) + "\r\n", {404}, true}}, true},
      {"HEAD of the responses route", {{"HEAD /v1/responses HTTP/1.1\r\n" + std::string(host) + "\r\n", {405}, true}}, true, "Allow: POST"},
      {"GET of the responses route", {{"GET /v1/responses HTTP/1.1\r\n" + std::string(host) + "\r\n", {405}}}, true, "Allow: POST"},
      {"absolute-form target", {{absolute, {204}}}, true},
      {"unknown method", {{"BREW /relay/key HTTP/1.1\r\n" + std::string(host) + "\r\n", {501}}}, false},
      {"every answer is dated", {{key_check, {204}}}, true, "Date: "},
      // Host.
      {"no Host on HTTP/1.1", {{"GET /relay/key HTTP/1.1\r\n\r\n", {400}}}, false},
      {"two Host lines", {{"GET /relay/key HTTP/1.1\r\n" + std::string(host) + host + "\r\n", {400}}}, false},
      {"no Host on HTTP/1.0", {{"GET /relay/key HTTP/1.0\r\n\r\n", {204}}}, false},
      // Framing.
      {"space before the colon", {{post_head + "Content-Length : 2\r\n\r\n{}", {400}}}, false},
      {"two Content-Lengths", {{post_head + length + length + "\r\n" + body, {400}}}, false},
      {"Content-Length and chunked", {{post_head + length + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, {400}}}, false},
      {"gzip, chunked", {{post_head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body, {501}}}, false},
      {"Transfer-Encoding on HTTP/1.0",
       {{"POST /v1/responses HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, {400}}},
       false},
      {"chunk size overflow", {{post_head + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff1\r\n", {400}}}, false},
      {"bare CR as line end", {{"GET /relay/key HTTP/1.1\rHost: 127.0.0.1\r\r", {400}}}, false},
      {"folded header line", {{"GET /relay/key HTTP/1.1\r\n" + std::string(host) + "X-A: b\r\n c\r\n\r\n", {400}}}, false},
      // Versions.
      {"HTTP/3.0", {{"GET /relay/key HTTP/3.0\r\n" + std::string(host) + "\r\n", {505}}}, false},
      {"HTTP/2.0", {{"GET /relay/key HTTP/2.0\r\n" + std::string(host) + "\r\n", {505}}}, false},
  };
  // Every case runs, whatever the one before it did, so that a run shows the whole table.
  auto probe = [&](const Case& c) -> std::string {
    RawConnection connection(relay.port());
    if (!connection.connected()) return "cannot connect";
    std::optional<RawAnswer> last;
    for (const Step& step : c.steps) {
      if (!connection.send(step.bytes)) return "send failed";
      if (step.settle) {
        // The relay reads its connections in the order it accepted them, and had these bytes before
        // the next connection existed: once that one is answered, these have been read, and any
        // answer they draw at once has been sent.
        RawConnection later(relay.port());
        if (!later.send(key_check) || !later.read_answer(5s)) return "no answer on a second connection";
      }
      for (size_t i = 0; i < step.statuses.size(); ++i) {
        last = connection.read_answer(10s, step.head);
        if (!last) return fmt::format("answer {} of {}: none", i + 1, step.statuses.size());
        if (last->status != step.statuses[i]) {
          return fmt::format("answer {} of {}: {} instead of {}\n{}{}", i + 1, step.statuses.size(), last->status,
                             step.statuses[i], last->head, last->body.substr(0, 300));
        }
        if (step.statuses[i] == 200) {
          std::vector<json> events = HttpAnswer{200, "", last->body}.events();
          if (events.empty() || events.back()["type"] != "response.completed") return "stream not completed";
        }
      }
    }
    if (!c.header.empty() && last->head.find(c.header) == std::string::npos) return "no " + c.header + " in\n" + last->head;
    if (c.stays_open) {
      // The next request on the same connection is read from its first byte.
      if (!connection.send(key_check)) return "closed after the answer";
      std::optional<RawAnswer> next = connection.read_answer(5s);
      if (!next || next->status != 204) return "the next request on the connection is not answered 204";
    } else if (!connection.closed_within(3s)) {
      return "connection left open";
    }
    return "";
  };
  for (const Case& c : cases) {
    std::string fault = probe(c);
    if (!fault.empty()) ADD_FAILURE() << c.name << ": " << fault;
  }
  EXPECT_TRUE(relay.wait_log("req=")) << relay.log();
  for (const ReceivedRequest& received : upstream.requests()) EXPECT_EQ(received.authorization, "");
  EXPECT_EQ(relay.log().find("from-the-trailer"), std::string::npos) << relay.log();
}

}  // namespace http_conformance_test
}  // namespace brellix::testing
