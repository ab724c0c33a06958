#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brellix::testing {

/// One scripted answer of the stand-in upstream.
struct Reply {
  int status = 200;
  /// For a 200: the `data:` payloads, each sent as its own event; "[DONE]" is not added.
  std::vector<std::string> events;
  /// For any other status: the body, sent as JSON.
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::microseconds before_first{0};
  std::chrono::microseconds between{0};
  /// After the events, keep the stream open (sending SSE comments) until the client leaves.
  bool hold_open = false;
  /// After the events, send nothing at all for this long, then end the body.
  std::chrono::milliseconds silent_for{0};
  /// Sent verbatim after the events, as event-stream body bytes.
  std::string raw;
  /// For a 200: answer with `body` as one application/json document instead of a stream.
  bool document = false;
};

/// A stream's events followed by "[DONE]".
Reply stream(std::vector<nlohmann::json> chunks);
/// An upstream error answer in the usual `{"error":{"message":...}}` shape.
Reply error_reply(int status, const std::string& message);

struct ReceivedRequest {
  std::string path;
  std::string authorization;
  nlohmann::json body;
};

/// A Chat Completions server on 127.0.0.1 answering each request with the script's reply.
class FakeUpstream {
 public:
  /// `index` counts the Chat Completions requests before this one.
  using Script = std::function<Reply(const nlohmann::json& body, size_t index)>;
  /// Answers a GET to `path` (the model list); `index` counts every request before it.
  using GetScript = std::function<Reply(const std::string& path, size_t index)>;
  /// `threads` bounds how many requests it serves at once.
  explicit FakeUpstream(Script script, size_t threads = 8);
  ~FakeUpstream();

  /// Without one, every GET is answered 404.
  void serve_get(GetScript script);
  /// Before any request: how many requests a connection carries before the stand-in closes it (5
  /// unless set; each kept connection holds one of its threads while it waits).
  void keep_connections_for(size_t requests);

  uint16_t port() const { return port_; }
  /// The base URL a relay is given: http://127.0.0.1:PORT/v1
  std::string base_url() const;
  std::vector<ReceivedRequest> requests() const;
  /// The Chat Completions requests alone: a launch may also ask for the model list in the background.
  std::vector<ReceivedRequest> chat_requests() const;
  /// Waits until at least `count` requests have come in; false on timeout.
  bool wait_requests(size_t count, std::chrono::milliseconds timeout);
  /// Waits until a held-open stream has seen its client go away; false on timeout.
  bool wait_client_gone(std::chrono::milliseconds timeout);

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  bool client_gone_ = false;
  size_t posts_ = 0;
  std::atomic<bool> stopping_{false};
  Script script_;
  GetScript get_script_;
};

/// An OpenAI-style `{"object":"list","data":[...]}` answer to a model-list GET.
Reply model_list(nlohmann::json data);

/// `{"choices":[{"index":0,"delta":DELTA,"finish_reason":...}]}`
nlohmann::json delta_chunk(nlohmann::json delta, const char* finish_reason = nullptr);

/// Answers every request with "ok" in one chunk that also ends the answer.
FakeUpstream::Script short_answer();

}  // namespace brellix::testing
