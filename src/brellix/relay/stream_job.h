#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_connection.h"
#include "context_estimate.h"
#include "disconnect_watch.h"
#include "next_upstream.h"
#include "relay_settings.h"
#include "request_log.h"
#include "request_mapping.h"
#include "sse_reader.h"
#include "stream_translator.h"
#include "upstream.h"
#include "upstream_chain.h"

namespace brellix {

/// What every stream of one relay shares.
struct StreamContext {
  const RelaySettings& settings;
  /// The relay's upstreams, the primary first; with one alone, every stream goes there and none
  /// moves.
  const std::vector<Upstream>* upstreams = nullptr;
  /// With routes: the order of a request's attempts, and the upstreams cooling.
  UpstreamChain* chain = nullptr;
  /// With a long-context share: what it learns of each session's bytes per token.
  ContextEstimate* estimate = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  /// A drain has begun: a connection carries no further request after its stream.
  const std::atomic<bool>* draining = nullptr;
  /// Streams open now, for the metrics.
  std::atomic<int>* open_streams = nullptr;
  /// Hears every finished request, after its log line.
  std::function<void(const RequestRecord&)> finished;
};

/// Where one request may go on a relay with routes: the upstreams it may try, in order, the first
/// sent `first_model`, and how its body is written again for another upstream.
struct Route {
  std::vector<size_t> order;
  /// What the first attempt asks for; empty: the request's own model.
  std::string first_model;
  /// The request's Chat body and tools for `upstream`, asking for `model` (empty: the request's
  /// own); an error when that upstream cannot take the request.
  std::function<Result<std::pair<std::string, ToolNames>>(const Upstream& upstream, std::string_view model)> remap;
  /// The request's size and session, for what the long-context estimate learns.
  uint64_t request_bytes = 0;
  std::string session;
};

/// The answer to one `POST /v1/responses`: calls the upstream, translates its stream into
/// Responses events and writes them to the client as they come, then logs the request.
class StreamJob {
 public:
  /// `secrets` are redacted from every message the client or the log sees.
  StreamJob(const StreamContext& context, ClientConnection& client, bool keep_alive, bool chunked, RequestRecord record,
            std::vector<std::string> secrets);
  ~StreamJob();
  StreamJob(const StreamJob&) = delete;
  StreamJob& operator=(const StreamJob&) = delete;

  /// Streams the upstream's answer to `upstream_body`, sent with the bearer the upstream wants or
  /// else `forwarded_key`; true when the connection can carry another request afterwards. With a
  /// route, a failure before the first output moves the request along it.
  bool run(std::string upstream_body, const std::string& forwarded_key, ToolNames tools, Route route = {});
  /// Answers with `response.failed` without calling the upstream.
  bool refuse(std::string_view code, std::string_view message);

 private:
  using Clock = std::chrono::steady_clock;

  void open();
  Result<UpstreamResult> call_upstream(const Upstream& upstream, std::string body, const std::string& bearer);
  void settle(const Result<UpstreamResult>& result);
  /// The attempts of a request on a relay with routes, until one answers or none may follow.
  void run_route(std::string body, const std::string& forwarded_key, Route route);
  /// How the attempt just made failed, when it failed before any output and the client is there.
  std::optional<AttemptFailure> failure_of(const Result<UpstreamResult>& result) const;
  /// Waits before the next attempt, keeping the client's stream alive; false when the client left
  /// or the relay is stopping.
  bool pause(std::chrono::milliseconds wait);
  /// Forgets the last attempt's answer before the next one.
  void begin_attempt();
  bool conclude();

  bool on_status(long status, std::string_view retry_after, std::string_view content_type);
  bool on_body(std::string_view bytes);
  bool on_tick();
  void on_event(std::string_view payload);
  /// Writes the events gathered; `now` is when, for the keepalive's count.
  void flush(Clock::time_point now = Clock::now());
  void fail(std::string_view code, const std::string& message);

  const StreamContext& context_;
  ClientConnection& client_;
  DisconnectWatch disconnect_watch_;
  bool keep_alive_;
  bool chunked_;
  RequestRecord record_;
  std::vector<std::string> secrets_;
  Clock::time_point started_ = Clock::now();

  ToolNames tools_;
  std::optional<StreamTranslator> translator_;
  /// Framed events not yet written: everything one pass of the transfer loop produced.
  std::string events_;
  bool head_sent_ = false;
  /// The size of `events_` once it holds the opening events alone.
  size_t opening_size_ = 0;
  bool body_ended_ = false;
  bool client_there_ = true;
  /// When the attempt running must have sent its first output, on a route with somewhere to go
  /// next; none otherwise.
  std::optional<Clock::time_point> first_token_due_;
  /// The attempt was stopped for want of a first output.
  bool no_first_token_ = false;
  /// On a relay with routes, the upstream the attempt running or last run went to.
  std::optional<size_t> serving_;
  Clock::time_point last_write_ = Clock::now();
  Clock::time_point last_upstream_byte_ = Clock::now();
  /// Bytes came from the upstream in this pass of the transfer loop.
  bool upstream_spoke_ = false;
  Clock::time_point finished_at_{};

  long status_ = 0;
  std::string retry_after_;
  std::string failure_body_;
  /// The upstream answered the streaming request with one whole completion document.
  bool document_ = false;
  std::string document_body_;
  SseReader reader_;
  std::function<void(std::string_view)> event_sink_;
};

}  // namespace brellix
