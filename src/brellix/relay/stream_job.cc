#include "stream_job.h"

#include <random>
#include <thread>

#include <fmt/format.h>

#include "http_request.h"
#include "http_response.h"
#include "upstream_failure.h"

namespace brellix {

namespace {

constexpr size_t max_error_body = 64 * 1024;
constexpr size_t max_document_body = 64 * 1024 * 1024;
// Within one pass, events go out once this much has gathered: the client then parses one part of a
// large burst while the relay translates the next, instead of waiting for the whole of it.
constexpr size_t flush_size = 32 * 1024;
// After the last event, how long the upstream may take to end its body, so that its connection
// can serve the next request.
constexpr auto drain_limit = std::chrono::milliseconds(1000);
// How long the head and response.created may wait to share a write with the first events.
constexpr auto opening_hold = std::chrono::milliseconds(20);
// Before its first output a request tries at most this many times, and starts no new attempt once
// this long has passed (but for one moved for want of a first token, which that limit bounds).
constexpr int max_attempts = 3;
constexpr auto move_budget = std::chrono::seconds(90);
// After its first output a failing upstream cools this long, so that Codex's own retry of the turn
// starts elsewhere.
constexpr auto cut_cooling = std::chrono::seconds(30);

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", static_cast<double>(duration.count()) / 1000.0);
}

}  // namespace

StreamJob::StreamJob(const StreamContext& context, ClientConnection& client, bool keep_alive, bool chunked,
                     RequestRecord record, std::vector<std::string> secrets)
    : context_(context),
      client_(client),
      disconnect_watch_(client),
      keep_alive_(keep_alive && chunked),
      chunked_(chunked),
      record_(std::move(record)),
      secrets_(std::move(secrets)),
      event_sink_([this](std::string_view payload) { on_event(payload); }) {
  record_.status = 200;
  if (context_.open_streams != nullptr) ++*context_.open_streams;
}

StreamJob::~StreamJob() {
  if (context_.open_streams != nullptr) --*context_.open_streams;
}

bool StreamJob::run(std::string upstream_body, const std::string& forwarded_key, ToolNames tools, Route route) {
  tools_ = std::move(tools);
  open();
  if (context_.chain == nullptr) {
    const Upstream& upstream = context_.upstreams->front();
    settle(call_upstream(upstream, std::move(upstream_body), upstream.bearer(forwarded_key)));
  } else {
    run_route(std::move(upstream_body), forwarded_key, std::move(route));
  }
  return conclude();
}

bool StreamJob::refuse(std::string_view code, std::string_view message) {
  open();
  translator_->fail(code, message, events_);
  flush();
  return conclude();
}

// Phase 1: the head and response.created, which go out with the first events the upstream's
// answer brings, or alone once it has been silent for `opening_hold`. A quick answer then costs
// one write, and a slow one shows Codex its stream within a tick.
void StreamJob::open() {
  translator_.emplace(tools_, random_ids());
  translator_->start(events_);
  opening_size_ = events_.size();
}

// Phase 2: the upstream call, run on this thread; the handlers below do the work.
Result<UpstreamResult> StreamJob::call_upstream(const Upstream& upstream, std::string body, const std::string& bearer) {
  if (!client_there_) return UpstreamResult{.aborted = true};
  UpstreamHandlers handlers;
  handlers.on_status = [this](long status, std::string_view retry_after, std::string_view content_type) {
    return on_status(status, retry_after, content_type);
  };
  handlers.on_body = [this](std::string_view bytes) { return on_body(bytes); };
  handlers.on_tick = [this] { return on_tick(); };
  last_upstream_byte_ = Clock::now();
  return upstream.transport->post_streaming({upstream.completions_url, std::move(body), bearer}, handlers);
}

// Phase 2 on a relay with routes: each attempt is one call; one that fails before the first output
// is judged, and the request tries again, moves on, or ends as a relay with one upstream would.
// Past the first output nothing moves: two answers are never spliced into one.
void StreamJob::run_route(std::string body, const std::string& forwarded_key, Route route) {
  const std::vector<Upstream>& upstreams = *context_.upstreams;
  UpstreamChain& chain = *context_.chain;
  const std::string requested = record_.model;
  record_.requested_model = requested;
  size_t position = 0;
  size_t index = route.order.front();
  std::string model = route.first_model.empty() ? requested : route.first_model;
  bool asked_again = false;
  bool long_context_tried = chain.long_context() == index;
  Result<UpstreamResult> result = UpstreamResult{};
  for (int attempt = 1;; ++attempt) {
    const Upstream& upstream = upstreams[index];
    serving_ = index;
    const bool can_move = position + 1 < route.order.size() || (chain.long_context() && !long_context_tried);
    first_token_due_.reset();
    if (can_move) first_token_due_ = Clock::now() + first_token_limit(upstream.loopback);
    translator_->name_model(model != requested ? model : std::string());
    auto began = Clock::now();
    result = call_upstream(upstream, std::move(body), upstream.bearer(forwarded_key));
    AttemptRecord tried{upstream.name, model, status_, "", "",
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()};
    record_.upstream = upstream.name;
    record_.model = model;
    std::optional<AttemptFailure> failure = failure_of(result);
    if (!failure) {
      if (tried.status == 0 && !result) tried.failure = "connect failed";
      record_.attempts.push_back(std::move(tried));
      break;
    }
    Verdict verdict = judge(*failure, asked_again);
    if (failure->kind != AttemptFailure::Kind::Status) {
      tried.status = 0;
      tried.failure = verdict.reason;
    }
    tried.reason = verdict.reason;
    record_.attempts.push_back(tried);

    std::optional<size_t> next;
    std::chrono::milliseconds wait{0};
    switch (verdict.next) {
      case Verdict::Next::Again:
        next = index;
        wait = verdict.wait;
        if (verdict.jitter.count() > 0) {
          thread_local std::minstd_rand random{std::random_device{}()};
          wait += std::chrono::milliseconds(random() % (verdict.jitter.count() + 1));
        }
        break;
      case Verdict::Next::Move:
        if (position + 1 < route.order.size()) next = route.order[++position];
        break;
      case Verdict::Next::LongContext:
        if (!long_context_tried) next = chain.long_context();
        break;
      case Verdict::Next::Stop: break;
    }
    const bool in_budget = failure->kind == AttemptFailure::Kind::NoFirstToken ||
                           Clock::now() + wait - started_ < move_budget;
    if (attempt >= max_attempts || !in_budget) next.reset();
    if (verdict.cooling.count() > 0 && next != index) chain.cool(index, verdict.cooling, Clock::now());
    if (next && wait.count() > 0 && !pause(wait)) {
      if (context_.stopping->load()) fail("server_error", "the relay is shutting down");
      return;
    }
    // The body went with the call: the next one is written again from the request, which costs a
    // request that does not move nothing.
    if (next) {
      const Upstream& target = upstreams[*next];
      std::string next_model = *next == index ? model : target.model.empty() ? requested : target.model;
      auto mapped = route.remap(target, next_model == requested ? std::string_view() : next_model);
      if (!mapped) {
        next.reset();
      } else {
        body = std::move(mapped->first);
        tools_ = std::move(mapped->second);
        if (*next != index) {
          model = std::move(next_model);
          record_.fallback_reason = verdict.reason.empty() ? std::to_string(tried.status) : verdict.reason;
          if (*next == chain.long_context()) long_context_tried = true;
        }
        asked_again = *next == index;
      }
    }
    if (!next) break;
    index = *next;
    begin_attempt();
  }
  settle(result);
  if (context_.estimate != nullptr && translator_->usage() && translator_->usage()->input > 0) {
    context_.estimate->learn(route.session, route.request_bytes, static_cast<uint64_t>(translator_->usage()->input),
                             chain.long_context() == index);
  }
}

std::optional<AttemptFailure> StreamJob::failure_of(const Result<UpstreamResult>& result) const {
  // The first output went out, or the answer ended by itself: it is the client's now.
  if (record_.first_token_ms >= 0 || translator_->finished()) return std::nullopt;
  if (!client_there_ || context_.stopping->load()) return AttemptFailure{.kind = AttemptFailure::Kind::Gone};
  if (no_first_token_) return AttemptFailure{.kind = AttemptFailure::Kind::NoFirstToken};
  if (status_ != 200 && status_ != 0) {
    return AttemptFailure{.kind = AttemptFailure::Kind::Status, .status = status_, .body = failure_body_, .retry_after = retry_after_};
  }
  if (!result) return AttemptFailure{.kind = status_ == 0 ? AttemptFailure::Kind::Transport : AttemptFailure::Kind::Cut};
  return std::nullopt;
}

bool StreamJob::pause(std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    auto now = Clock::now();
    if (context_.stopping->load()) return false;
    if (disconnect_watch_.hung_up(now)) client_there_ = false;
    if (!client_there_) return false;
    if (now - last_write_ >= context_.settings.keepalive) translator_->keepalive(events_);
    if (!head_sent_ || !events_.empty()) flush(now);
    if (now >= until) return client_there_;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

void StreamJob::begin_attempt() {
  status_ = 0;
  retry_after_.clear();
  failure_body_.clear();
  document_ = false;
  document_body_.clear();
  reader_ = SseReader();
  upstream_spoke_ = false;
  no_first_token_ = false;
  translator_->begin_again();
}

bool StreamJob::on_status(long status, std::string_view retry_after, std::string_view content_type) {
  status_ = status;
  retry_after_ = retry_after;
  document_ = status == 200 && is_json_media_type(content_type);
  last_upstream_byte_ = Clock::now();
  return true;
}

// The bytes go straight from the upstream client's read buffer into the event reader: no copy of
// the body is kept. The time they came is taken once per pass, in `on_tick`: a read can hold
// hundreds of chunks, and a clock read costs more than a chunk's parse on some virtual machines.
bool StreamJob::on_body(std::string_view bytes) {
  upstream_spoke_ = true;
  if (status_ != 200) {
    if (failure_body_.size() < max_error_body) failure_body_.append(bytes.substr(0, max_error_body - failure_body_.size()));
    return true;
  }
  if (translator_->finished()) return Clock::now() - finished_at_ < drain_limit;
  if (document_) {
    document_body_.append(bytes);
    return document_body_.size() <= max_document_body;
  }
  reader_.feed(bytes, event_sink_);
  if (reader_.overflowed()) {
    fail("server_error", std::string(SseReader::overflow_message));
    return false;
  }
  if (events_.size() >= flush_size) flush();
  if (translator_->finished()) finished_at_ = Clock::now();
  return client_there_;
}

void StreamJob::on_event(std::string_view payload) {
  size_t before = events_.size();
  translator_->on_data(payload, events_);
  if (record_.first_token_ms < 0 && events_.size() > before) {
    record_.first_token_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  }
}

// After every pass of the transfer loop: what the pass produced goes out in one write, so a burst
// of upstream chunks costs few system calls and a lone chunk is not held back.
bool StreamJob::on_tick() {
  auto now = Clock::now();
  if (upstream_spoke_) {
    last_upstream_byte_ = now;
    upstream_spoke_ = false;
  }
  if (translator_->finished()) {
    flush(now);
    return client_there_ && now - finished_at_ < drain_limit;
  }
  if (context_.stopping->load()) {
    fail("server_error", "the relay is shutting down");
    return false;
  }
  if (disconnect_watch_.hung_up(now)) client_there_ = false;
  if (!client_there_) return false;
  if (head_sent_ || events_.size() > opening_size_ || now - started_ >= opening_hold) flush(now);
  if (first_token_due_ && record_.first_token_ms < 0 &&
      (now >= *first_token_due_ || now - last_upstream_byte_ >= context_.settings.upstream_idle)) {
    no_first_token_ = true;
    return false;
  }
  if (now - last_upstream_byte_ >= context_.settings.upstream_idle) {
    fail("server_error", "the upstream sent nothing for " + seconds_text(context_.settings.upstream_idle) +
                             "; the relay stopped waiting for it");
    return false;
  }
  if ((status_ == 0 || status_ == 200) && now - last_write_ >= context_.settings.keepalive) {
    translator_->keepalive(events_);
    flush(now);
  }
  return client_there_;
}

// Phase 3: how the upstream call ended decides how the response ends.
void StreamJob::settle(const Result<UpstreamResult>& result) {
  record_.upstream_status = status_;
  if (client_there_ && !translator_->finished()) {
    if (!result) {
      fail("server_error", "upstream request failed: " + result.error().message());
    } else if (status_ != 200 && status_ != 0) {
      Failure failure = failure_for_status(status_, failure_body_, retry_after_);
      fail(failure.code, failure.message);
    } else if (document_ && document_body_.size() > max_document_body) {
      fail("server_error", "upstream answered with a completion document larger than 64 MiB");
    } else if (document_ && !result->aborted) {
      translator_->on_document(document_body_, events_);
    } else if (!result->aborted) {
      reader_.finish(event_sink_);
      translator_->on_end(events_);
    }
  }
  if (client_there_ && !translator_->finished()) fail("server_error", "upstream stream stopped unexpectedly");
  flush();
}

void StreamJob::fail(std::string_view code, const std::string& message) {
  translator_->fail(code, redact(message, secrets_), events_);
  flush();
}

void StreamJob::flush(Clock::time_point now) {
  if (!client_there_ || body_ended_) {
    events_.clear();
    return;
  }
  bool ending = translator_ && translator_->finished();
  if (events_.empty() && !ending && head_sent_) return;
  // An answer that fails past its first output cools its upstream before the client hears of it:
  // Codex sends the turn again at once, and that request must start elsewhere.
  if (ending && serving_ && record_.first_token_ms >= 0 && translator_->outcome().status == "failed") {
    context_.chain->cool(*serving_, cut_cooling, now);
    serving_.reset();
  }
  std::string head = head_sent_ ? std::string() : stream_head(keep_alive_, chunked_);
  std::string size_line = chunked_ && !events_.empty() ? chunk_size_line(events_.size()) : std::string();
  std::string_view chunk_end = chunked_ && !events_.empty() ? "\r\n" : "";
  // Codex stops reading at the terminal event; the body ends in the same write.
  std::string_view tail = chunked_ && ending ? last_chunk : "";
  std::string_view parts[] = {head, size_line, events_, chunk_end, tail};
  client_there_ = client_.write_all(parts, context_.settings.write_timeout);
  head_sent_ = true;
  body_ended_ = ending;
  last_write_ = now;
  events_.clear();
}

// Phase 4: one log line, and whether the connection can carry another request.
bool StreamJob::conclude() {
  record_.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  record_.usage = translator_->usage();
  const Outcome& outcome = translator_->outcome();
  if (!client_there_ && !translator_->finished()) {
    record_.outcome = "client closed";
  } else {
    record_.outcome = outcome.status;
    record_.error_code = outcome.error_code;
    record_.message = redact(outcome.error_message, secrets_);
  }
  log_request(record_, secrets_);
  if (context_.finished) context_.finished(record_);
  bool draining = context_.draining != nullptr && context_.draining->load();
  return client_there_ && body_ended_ && keep_alive_ && !context_.stopping->load() && !draining;
}

}  // namespace brellix
