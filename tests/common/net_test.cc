#include "net.h"
#include "http_answer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform.h"
#include "scripted_server.h"

namespace varnel {
namespace net_test {

using brellix::testing::ScriptedServer;
using namespace std::chrono_literals;

constexpr size_t limit = 64 * 1024;

std::string url_of(const ScriptedServer& server) { return server.url() + "/v1/models"; }

// The answers below end when the server closes; a reader that waited for them whole would see the
// close and hand back what it held, never an error.
TEST(HttpClient, BodiesStayWithinTheLimitWhateverTheFramingSays) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string small_chunks;
  for (int i = 0; i < 20; ++i) small_chunks += "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"a chunk that declares 4 GiB", chunked + "ffffffff\r\n" + std::string(1 << 20, 'x'),
       "the answer is larger than 65536 bytes"},
      {"a chunk size past 64 bits", chunked + "fffffffffffffffffffff\r\n", "the answer is larger than 65536 bytes"},
      {"small chunks past the limit", chunked + small_chunks, "the answer is larger than 65536 bytes"},
      {"a chunk-size line without end", chunked + std::string(1 << 20, '1'), "a chunk-size line is longer than 4096 bytes"},
      {"a chunk size that is no number", chunked + "zz\r\n", "the answer's chunked body is malformed"},
      {"a declared length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x'),
       "the answer is larger than 65536 bytes"},
      {"no length at all", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1 << 20, 'x'), "the answer is larger than 65536 bytes"},
      {"a head without end", "HTTP/1.1 200 OK\r\n" + std::string(1 << 20, 'h'), "the answer's head is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    auto reply = http_request("GET", url_of(server), "", "", 10s, limit);
    ASSERT_FALSE(reply) << reply->status << " " << reply->body.size();
    EXPECT_EQ(reply.error().message(), c.error);
    auto exchanged = loopback_http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10s, nullptr, limit);
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(exchanged.error().message(), c.error);
  }
}

TEST(HttpClient, AnErrorStatusIsReadBeforeTheSizeOfItsBody) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"sized", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'k')},
      {"chunked", "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n" + std::string(1 << 20, 'k')},
      {"close-delimited", "HTTP/1.1 401 Unauthorized\r\n\r\n" + std::string(1 << 20, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    auto reply = http_request("GET", url_of(server), "", "", 10s, limit);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->body, std::string(limit, 'k'));
  }
}

TEST(HttpClient, ChunkedAndSizedBodiesWithinTheLimitReadWhole) {
  for (const std::string& answer :
       {std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world")}) {
    ScriptedServer server(answer);
    auto reply = http_request("GET", url_of(server), "", "", 10s, limit);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello world");
  }
}

// varnel's requests to a server on this machine never take a detour through a proxy, whichever
// spelling of the proxy variables the user has.
TEST(HttpClient, LoopbackRequestsIgnoreProxyVariables) {
  ScriptedServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, proxy.url());
  }
  env.unset("NO_PROXY");
  env.unset("no_proxy");
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto reply = http_request("GET", "http://" + host + ":" + std::to_string(server.port()) + "/v1/models", "", "", 10s);
    ASSERT_TRUE(reply) << host << ": " << reply.error().message();
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET /v1/models HTTP/1.1", "GET /v1/models HTTP/1.1"}));
  EXPECT_TRUE(proxy.request_lines().empty());
}

// An informational answer is not the answer: each of the launcher's calls reads past it.
TEST(HttpClient, InformationalAnswersArePassedOver) {
  ScriptedServer server("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope");
  auto reply = http_request("GET", url_of(server), "", "", 10s, limit);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, "nope");
  auto exchanged = loopback_http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10s, nullptr, limit);
  ASSERT_TRUE(exchanged) << exchanged.error().message();
  EXPECT_EQ(exchanged->status, 401);
  EXPECT_EQ(exchanged->body, "nope");
  EXPECT_EQ(loopback_http_status(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10s), 401);
}

// A connection may split an answer anywhere: a chunk-size line, or the last byte of the head, may
// come alone. The reader's verdict is the same however the bytes arrive.
TEST(HttpClient, AnAnswerReadsTheSameInAnyPieces) {
  using Progress = HttpAnswer::Progress;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    Progress progress;
    int status;
    std::string body;
    AnswerFault fault = AnswerFault::None;
  } cases[] = {
      {"chunked, with extensions and trailers", chunked + "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: y\r\n\r\n",
       Progress::Whole, 200, "hello world"},
      {"after informational answers",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Progress::Whole,
       200, "hello"},
      {"a chunk size past 64 bits", chunked + "5\r\nhello\r\nfffffffffffffffffffff\r\n", Progress::Refused, 200, "hello",
       AnswerFault::BodyTooLarge},
      {"a chunk size that is no number", chunked + "5\r\nhello\r\nzz\r\n", Progress::Refused, 200, "hello",
       AnswerFault::BadChunkSize},
      {"a chunk-size line without end", chunked + std::string(5000, '0'), Progress::Refused, 200, "",
       AnswerFault::ChunkLineTooLong},
      {"a long chunk-size line within bounds", chunked + std::string(4000, '0') + "5\r\nhello\r\n0\r\n\r\n",
       Progress::Whole, 200, "hello"},
      {"an error answer cut at the limit",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nffffffff\r\n" + std::string(limit, 'e'),
       Progress::Whole, 500, "abc" + std::string(limit - 3, 'e')},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.answer.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(fmt::format("{}, in pieces of {}", c.name, piece));
      std::string body;
      HttpAnswer answer(
          nullptr,
          [&](std::string_view bytes) {
            body += bytes;
            return true;
          },
          limit);
      Progress progress = Progress::More;
      for (size_t at = 0; at < c.answer.size() && progress == Progress::More; at += piece) {
        progress = answer.feed(std::string_view(c.answer).substr(at, piece));
      }
      EXPECT_EQ(progress, c.progress);
      EXPECT_EQ(answer.status(), c.status);
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(answer.fault(), c.fault);
    }
  }
}

// The relay sets TCP_NODELAY once, on its listener: each connection it accepts must have it, or
// every small event would wait for the client's delayed ACK.
TEST(AcceptConnection, TakesTheListenersNoDelayAndNeverBlocks) {
  for (int nodelay : {1, 0}) {
    SCOPED_TRACE(nodelay);
    Fd listener = platform::open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(listener);
    ::setsockopt(listener.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    Fd client = connect_loopback(ntohs(address.sin_port), 1s);
    ASSERT_TRUE(client);
    Fd accepted(platform::accept_connection(listener.get()));
    ASSERT_TRUE(accepted);
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
    EXPECT_EQ(value != 0, nodelay != 0);
    EXPECT_NE(::fcntl(accepted.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

}  // namespace net_test
}  // namespace varnel
