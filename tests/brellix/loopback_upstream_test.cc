// The relay's own HTTP/1.1 client for model servers on loopback: how it reads each way an answer
// can be framed and cut, and when it keeps, replaces or drops a connection.
#include "loopback_upstream.h"
#include "upstream_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace brellix {
namespace loopback_upstream_test {

using namespace std::chrono_literals;

// What the server does with one request: the bytes it answers with (sent `piece` bytes at a time,
// once the request's head is in when `before_body`) and whether it then closes the connection.
struct Reply {
  std::string bytes;
  bool close = false;
  size_t piece = 0;
  bool before_body = false;
};

// A server on 127.0.0.1 that takes one connection at a time, reads each request on it whole and
// answers as `script` says for the request's number (from 0).
class ScriptServer {
 public:
  explicit ScriptServer(std::function<Reply(size_t)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  /// Waits until the server has closed `count` connections of its own accord.
  bool wait_closed(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return closed_ >= count; });
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        connection_ = fd;
        ++connections_;
      }
      bool closed_by_us = converse(fd);
      std::lock_guard lock(mutex_);
      connection_ = -1;
      ::close(fd);
      if (closed_by_us) ++closed_;
      changed_.notify_all();
    }
  }

  // Answers requests on `fd` until the client leaves (false) or a reply says to close (true).
  bool converse(int fd) {
    std::string input;
    for (;;) {
      size_t head_end;
      while ((head_end = input.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, input)) return false;
      }
      size_t length = 0;
      if (size_t at = input.find("Content-Length: "); at != std::string::npos && at < head_end) {
        length = std::stoul(input.substr(at + 16));
      }
      size_t number;
      {
        std::lock_guard lock(mutex_);
        number = requests_.size();
        requests_.push_back(input.substr(0, head_end + 4));
      }
      Reply reply = script_(number);
      if (!reply.before_body) {
        while (input.size() < head_end + 4 + length) {
          if (!read_more(fd, input)) return false;
        }
        std::lock_guard lock(mutex_);
        requests_.back() = input.substr(0, head_end + 4 + length);
      }
      input.erase(0, std::min(input.size(), head_end + 4 + length));
      size_t piece = reply.piece == 0 ? reply.bytes.size() : reply.piece;
      for (size_t at = 0; at < reply.bytes.size(); at += piece) {
        if (::send(fd, reply.bytes.data() + at, std::min(piece, reply.bytes.size() - at), MSG_NOSIGNAL) < 0) return false;
        if (reply.piece != 0) std::this_thread::sleep_for(1ms);
      }
      if (reply.close) return true;
    }
  }

  static bool read_more(int fd, std::string& input) {
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    input.append(buffer, static_cast<size_t>(got));
    return true;
  }

  std::function<Reply(size_t)> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int connection_ = -1;
  size_t connections_ = 0;
  size_t closed_ = 0;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// What the handlers heard of one call.
struct Heard {
  long status = 0;
  std::string retry_after, content_type, body;
  int ticks = 0;
};

struct Call {
  Result<UpstreamResult> result;
  Heard heard;
};

// One POST through the client; `stop_after_ticks` makes the tick handler stop the call.
Call post(UpstreamClient& client, const std::string& url, int stop_after_ticks = -1,
          std::function<bool(std::string_view)> on_body = nullptr, std::string body = R"({"model":"m"})") {
  Heard heard;
  UpstreamHandlers handlers;
  handlers.on_status = [&](long status, std::string_view retry_after, std::string_view content_type) {
    heard.status = status;
    heard.retry_after = retry_after;
    heard.content_type = content_type;
    return true;
  };
  handlers.on_body = [&](std::string_view bytes) {
    heard.body += bytes;
    return on_body ? on_body(bytes) : true;
  };
  handlers.on_tick = [&] { return ++heard.ticks != stop_after_ticks; };
  handlers.tick = 20ms;
  auto result = client.post_streaming({url, std::move(body), "sk-loop"}, handlers);
  return {std::move(result), std::move(heard)};
}

const std::string sse = "data: {\"a\":1}\n\ndata: [DONE]\n\n";
const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n" + sse;

TEST(LoopbackUpstream, TargetsAreLoopbackHttpUrlsOnly) {
  struct Case {
    std::string url;
    std::optional<LoopbackTarget> target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", LoopbackTarget{"127.0.0.1", "8080", "127.0.0.1:8080", "/v1/chat/completions"}},
      {"HTTP://LocalHost/v1", LoopbackTarget{"LocalHost", "80", "LocalHost", "/v1"}},
      {"http://[::1]:11434/api?x=1", LoopbackTarget{"::1", "11434", "[::1]:11434", "/api?x=1"}},
      {"http://127.9.8.7:1", LoopbackTarget{"127.9.8.7", "1", "127.9.8.7:1", "/"}},
      {"https://127.0.0.1:8080/v1", std::nullopt},
      {"http://example.com/v1", std::nullopt},
      {"http://10.0.0.1:80/v1", std::nullopt},
      {"http://user:secret@127.0.0.1:8080/v1", std::nullopt},
      {"http://models.localhost:8080/v1", std::nullopt},
      {"http://127.0.0.1:0/v1", std::nullopt},
      {"http://127.0.0.1:70000/v1", std::nullopt},
      {"http://127.0.0.1:80x/v1", std::nullopt},
      {"http://[::1/v1", std::nullopt},
      {"http://127.0.0.1:8080/v1#part", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = loopback_target(c.url);
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (!target) continue;
    EXPECT_EQ(target->host, c.target->host);
    EXPECT_EQ(target->port, c.target->port);
    EXPECT_EQ(target->authority, c.target->authority);
    EXPECT_EQ(target->path, c.target->path);
  }
}

TEST(LoopbackUpstream, EveryFramingOfAnAnswerIsReadWhole) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "f\r\ndata: {\"a\":1}\n\n\r\n" "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    Reply reply;
  };
  const Case cases[] = {
      {"sized", {"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nContent-Length: 29\r\n\r\n" + sse}},
      {"chunked", {chunked}},
      {"chunked, a byte at a time", {chunked, false, 1}},
      {"to the close", {"HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + sse, true}},
      {"after an informational answer", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: "
                                         "text/event-stream\r\nContent-Length: 29\r\n\r\n" + sse}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](size_t) { return c.reply; });
    UpstreamClient client;
    Call call = post(client, server.url());
    ASSERT_TRUE(call.result) << call.result.error().message();
    EXPECT_FALSE(call.result->aborted);
    EXPECT_EQ(call.result->status, 200);
    EXPECT_EQ(call.heard.status, 200);
    EXPECT_EQ(call.heard.content_type, "text/event-stream");
    EXPECT_EQ(call.heard.body, sse);
  }
}

TEST(LoopbackUpstream, TheRequestIsPlainHttp) {
  ScriptServer server([](size_t) { return Reply{"HTTP/1.1 429 Too Many\r\nRetry-After: 7\r\nContent-Length: 4\r\n\r\nslow"}; });
  UpstreamClient client;
  Call call = post(client, server.url());
  ASSERT_TRUE(call.result) << call.result.error().message();
  EXPECT_EQ(call.result->status, 429);
  EXPECT_EQ(call.heard.retry_after, "7");
  EXPECT_EQ(call.heard.body, "slow");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << request;
  for (std::string line : {"Host: 127.0.0.1:", "Content-Type: application/json\r\n", "Accept: text/event-stream\r\n",
                           "Authorization: Bearer sk-loop\r\n", "Content-Length: 13\r\n"}) {
    EXPECT_NE(request.find("\r\n" + line), std::string::npos) << line << " in " << request;
  }
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"model\":\"m\"}")) << request;
}

TEST(LoopbackUpstream, AConnectionIsKeptOnlyWhenTheAnswerLeavesItClean) {
  struct Case {
    std::string name;
    std::string answer;
    size_t connections;
  };
  const Case cases[] = {
      {"kept alive", sized, 1},
      {"closed by the server's word", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 29\r\n\r\n" + sse, 3},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 29\r\n\r\n" + sse, 3},
      {"bytes after the answer", sized + "HTTP/1.1 200 OK\r\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](size_t) { return Reply{c.answer, c.connections > 1}; });
    UpstreamClient client;
    for (int i = 0; i < 3; ++i) {
      Call call = post(client, server.url());
      ASSERT_TRUE(call.result) << call.result.error().message();
      EXPECT_EQ(call.heard.body, sse);
    }
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(LoopbackUpstream, AKeptConnectionTheServerClosedIsReplacedOnce) {
  ScriptServer server([](size_t) { return Reply{sized, true}; });
  UpstreamClient client;
  for (size_t i = 1; i <= 3; ++i) {
    Call call = post(client, server.url());
    ASSERT_TRUE(call.result) << call.result.error().message();
    EXPECT_EQ(call.heard.body, sse);
    // The server hangs up behind the answer, as one does when its keep-alive runs out.
    ASSERT_TRUE(server.wait_closed(i));
  }
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(LoopbackUpstream, AStoppedCallLeavesItsConnectionBehind) {
  ScriptServer server([](size_t number) {
    // The first answer never ends.
    if (number == 0) return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\ndata: \r\n"};
    return Reply{sized};
  });
  UpstreamClient client;
  Call stopped = post(client, server.url(), 3);
  ASSERT_TRUE(stopped.result) << stopped.result.error().message();
  EXPECT_TRUE(stopped.result->aborted);
  EXPECT_EQ(stopped.heard.body, "data: ");
  EXPECT_EQ(stopped.heard.ticks, 3);

  Call refused_body = post(client, server.url(), -1, [](std::string_view) { return false; });
  ASSERT_TRUE(refused_body.result) << refused_body.result.error().message();
  EXPECT_TRUE(refused_body.result->aborted);

  Call next = post(client, server.url());
  ASSERT_TRUE(next.result) << next.result.error().message();
  EXPECT_EQ(next.heard.body, sse);
  EXPECT_EQ(server.connections(), 3u);
}

TEST(LoopbackUpstream, TransportFailuresSayWhatHappened) {
  struct Case {
    std::string name;
    Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {"no answer", {"", true}, "the upstream closed the connection without answering"},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\ndata: ", true},
       "the upstream closed the connection before its answer was whole"},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n", true}, "the upstream's answer is not HTTP/1.1"},
      {"endless informational answers", {[] {
         std::string answers;
         for (int i = 0; i < 20; ++i) answers += "HTTP/1.1 100 Continue\r\n\r\n";
         return answers;
       }(), true},
       "the upstream sent more than 8 informational answers"},
      {"endless head", {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", true},
       "the upstream's answer has more than 65536 bytes of headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](size_t) { return c.reply; });
    UpstreamClient client;
    Call call = post(client, server.url());
    ASSERT_FALSE(call.result);
    EXPECT_TRUE(call.result.error().message().starts_with(c.message)) << call.result.error().message();
  }

  // A body larger than the server takes: it answers after the head and hangs up, and its answer,
  // not the failed send, is what the caller hears.
  {
    ScriptServer server([](size_t) {
      return Reply{"HTTP/1.1 413 Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo long", true, 0, true};
    });
    UpstreamClient client;
    Call call = post(client, server.url(), -1, nullptr, std::string(32 << 20, 'x'));
    ASSERT_TRUE(call.result) << call.result.error().message();
    EXPECT_EQ(call.result->status, 413);
    EXPECT_EQ(call.heard.body, "too long");
  }

  // A port nobody listens on: the one a server had a moment ago.
  std::string url;
  {
    ScriptServer gone([](size_t) { return Reply{}; });
    url = gone.url();
  }
  UpstreamClient client;
  Call call = post(client, url);
  ASSERT_FALSE(call.result);
  EXPECT_TRUE(call.result.error().message().starts_with("cannot connect to 127.0.0.1 port ")) << call.result.error().message();
}

}  // namespace loopback_upstream_test
}  // namespace brellix
