#include "relay.h"

// The front is a poll() loop of our own (connection_loop), not cpp-httplib: httplib gives every
// connection a thread from a fixed pool for as long as it is open, and times reads per call, so
// a few dozen idle keep-alive sockets or byte-a-second senders left nobody to serve Codex.
// Here a connection holds a thread only while its answer streams. poll() rather than epoll or
// kqueue keeps one code path for Linux and macOS; a relay serves hundreds of sockets, not tens
// of thousands, and at that size poll's linear scan costs microseconds.
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "callers.h"
#include "connection_loop.h"
#include "context_estimate.h"
#include "curl_upstream.h"
#include "host_guard.h"
#include "http_response.h"
#include "ledger.h"
#include "metrics_listener.h"
#include "models_route.h"
#include "readiness.h"
#include "relay_metrics.h"
#include "request_log.h"
#include "request_mapping.h"
#include "stream_job.h"
#include "shared_counters.h"
#include "stream_slots.h"
#include "upstream.h"
#include "upstream_chain.h"
#include "upstream_client.h"
#include "usage_limits.h"
#include "usage_route.h"
#include "worker_pool.h"

namespace brellix {

namespace {

// Open streams get this long after a stop to send their response.failed and end.
constexpr auto stop_grace = std::chrono::milliseconds(750);
// The output a request may still write, in tokens, when the long-context estimate weighs it.
constexpr uint64_t output_reserve = 8192;

// What `route` learnt of a request that a worker answers: who sent it, and for a stream, the place
// it holds among its caller's streams until the request ends.
struct Admission {
  Caller caller;
  StreamSlots::Slot slot;
};

std::unique_ptr<SharedCounters> counters_for(const RelaySettings& settings) {
  if (settings.redis) return std::make_unique<RedisCounters>(*settings.redis);
  return std::make_unique<LocalCounters>();
}

FixedAnswer method_not_allowed(const RequestHead& head, std::string_view allow) {
  FixedAnswer answer = error_answer(405, fmt::format("{} takes {}, not {}", head.path(), allow, head.method),
                                    "invalid_request_error", "method_not_allowed");
  answer.headers.emplace_back("Allow", allow);
  return answer;
}

}  // namespace

struct Relay::Impl final : RequestRouter {
  RelaySettings settings;
  UpstreamClient client;
  /// The primary first; with routes, the order of a request's attempts and the upstreams cooling,
  /// and what the long-context route learns.
  std::vector<Upstream> upstreams;
  std::unique_ptr<UpstreamChain> chain;
  std::unique_ptr<ContextEstimate> estimate;
  /// The upstreams' own keys, kept out of every message as the callers' are.
  std::vector<std::string> upstream_secrets;
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};
  RelayMetrics metrics{BRELLIX_VERSION};
  UsageLimits limits{counters_for(settings), settings.redis_down, [this](bool up, const std::string& line) {
                       metrics.shared_state_up(up);
                       log_line(line);
                     }};
  StreamSlots stream_slots;
  Callers callers{settings};
  Ledger ledger{callers, metrics, settings.trusted_proxies};
  ReadinessRefresh refresh{upstreams.front(), ledger};
  StreamContext context;
  ConnectionLoop loop;
  std::unique_ptr<MetricsListener> metrics_listener;
  uint16_t metrics_port = 0;
  // Asks the upstreams of a routes file without a list of their own which models they serve, once
  // at start, so that a request for one of them goes there.
  std::thread lister;
  // Last, so that they are destroyed first: their tasks use everything above.
  WorkerPool workers;
  WorkerPool short_calls;

  explicit Impl(RelaySettings s)
      : settings(std::move(s)),
        upstreams(upstreams_from(settings, client)),
        chain(settings.routes.empty() ? nullptr : std::make_unique<UpstreamChain>(upstreams)),
        estimate(settings.long_context_at > 0
                     ? std::make_unique<ContextEstimate>(settings.long_context_at, upstreams.front().context_window)
                     : nullptr),
        upstream_secrets(settings.routes.empty() ? std::vector<std::string>() : secrets_of(upstreams)),
        context{.settings = settings,
                .upstreams = &upstreams,
                .chain = chain.get(),
                .estimate = estimate.get(),
                .stopping = &stopping,
                .draining = &draining,
                .open_streams = &metrics.open_streams(),
                .finished =
                    [this](const RequestRecord& record) {
                      ledger.finished(record);
                      spent(record);
                    }},
        loop(LoopSettings{.max_body = settings.max_body_bytes,
                          .header_timeout = settings.header_timeout,
                          .max_connections = settings.max_connections},
             *this, workers, short_calls),
        workers(settings.max_streams),
        short_calls(relay_defaults::max_model_lists) {}

  ~Impl() {
    if (lister.joinable()) lister.join();
  }

  static std::vector<std::string> secrets_of(const std::vector<Upstream>& upstreams) {
    std::vector<std::string> keys;
    for (const Upstream& upstream : upstreams) {
      if (!upstream.key.empty()) keys.push_back(upstream.key);
    }
    return keys;
  }

  // What a finished request spent counts towards its caller's limits, whatever their line says
  // now: a budget added mid-month then counts the month's whole spending.
  void spent(const RequestRecord& record) {
    // Shared, the usage of every request is counted where `GET /v1/usage` on any replica reads it.
    if (settings.redis && !record.user.empty() && record.user != callers.unknown_user()) {
      limits.count_usage(record.user, usage_fields(record), std::chrono::system_clock::now());
    }
    if (!record.usage || record.user.empty() || record.user == callers.unknown_user()) return;
    int64_t tokens = std::max<int64_t>(record.usage->input, 0) + std::max<int64_t>(record.usage->output, 0);
    auto now = std::chrono::system_clock::now();
    limits.spend(record.user, static_cast<uint64_t>(tokens), now);
    // The share of a budget spent, for an alert before the person's requests start failing.
    TokenLimits budget = callers.tokens_of(record.user);
    if (budget.day == 0 && budget.month == 0) return;
    if (std::optional<Tally> tally = limits.spent(record.user, now)) {
      if (budget.day != 0) metrics.budget_used(record.user, "day", static_cast<double>(tally->day_tokens) / budget.day);
      if (budget.month != 0) {
        metrics.budget_used(record.user, "month", static_cast<double>(tally->month_tokens) / budget.month);
      }
    }
  }

  void list_models() {
    for (const Upstream& upstream : upstreams) {
      if (upstream.has_fixed_models() || stopping) continue;
      auto fetched = fetch_document(upstream.models_url, upstream.key, FetchLimits{.timeout = std::chrono::seconds(10)});
      if (!fetched || fetched->status != 200) continue;
      std::vector<std::string> ids = listed_model_ids(fetched->body);
      ledger.models_listed(ids);
      upstream.list(std::move(ids));
    }
  }

  // The model list and a readiness check are the short calls that reach `serve`; `route` answers
  // the others itself. A HEAD of /readyz is one too: it must never take a stream's place.
  bool is_short_call(const RequestHead& head) const override {
    return head.method == "GET" || head.path() == "/readyz";
  }

  // Logs a request answered at once. One whose key nobody has looked at yet is identified for its
  // secrets alone: every line a request leaves in the log goes through the redaction its stream's
  // messages would.
  Routing rejected(const RequestHead& head, FixedAnswer answer, std::string_view message,
                   const Caller* caller = nullptr) {
    Caller unknown = caller != nullptr ? Caller{} : ledger.identify(head);
    RequestRecord record = ledger.open(head, caller != nullptr ? caller->user : std::string_view());
    record.status = answer.status;
    record.outcome = "rejected";
    record.message = message;
    ledger.close(record, caller != nullptr ? caller->secrets : unknown.secrets);
    return {std::move(answer)};
  }

  Routing refused(const RequestHead& head, int status, std::string_view code, std::string_view message,
                  const Caller* caller = nullptr) {
    return rejected(head, error_answer(status, message, "invalid_request_error", code), message, caller);
  }

  Routing route(const RequestHead& head) override {
    if (head.path() == "/healthz" || head.path() == "/readyz") {
      if (head.path() == "/readyz") refresh.probed();
      if (auto answer = health_answer(head, draining, ledger)) return {std::move(answer)};
      // Asked on a worker: the upstream may take seconds to answer. An admin key hears why it is
      // not ready; a probe needs none.
      Caller caller = head.count("authorization") == 1 ? ledger.identify(head) : Caller{};
      return {std::nullopt, Admission{std::move(caller), nullptr}};
    }
    if (auto refusal = browser_refusal(head, settings.host_rules())) {
      return refused(head, refusal->status, refusal->code, refusal->message);
    }
    // Two Authorization lines could carry two keys, and which one a check reads is a guess.
    if (head.count("authorization") > 1) {
      return refused(head, 400, "invalid_request", "more than one Authorization header");
    }
    if (draining) {
      FixedAnswer answer = error_answer(503, "this relay is shutting down; send the request again", "server_error",
                                        "server_shutting_down");
      answer.close = true;
      return rejected(head, std::move(answer), "draining");
    }
    Caller caller = ledger.identify(head);
    if (!caller.admitted) {
      FixedAnswer answer =
          error_answer(401, "missing or wrong bearer token for this relay", "invalid_request_error", "invalid_api_key");
      answer.headers.emplace_back("WWW-Authenticate", "Bearer");
      return rejected(head, std::move(answer), "missing or wrong bearer token", &caller);
    }
    const std::string& user = caller.user;
    // The one key that can read the metrics on this listener, for a relay without a listener of
    // its own for them.
    if (head.path() == "/metrics" && caller.admin) {
      if (head.method != "GET") return rejected(head, method_not_allowed(head, "GET"), "method not allowed", &caller);
      return {FixedAnswer{200, std::string(exposition_content_type), metrics.exposition(loop.open_connections())}};
    }
    // The routes: one branch per path, each checking its methods.
    if (head.path() == "/v1/responses") {
      if (head.method != "POST") return rejected(head, method_not_allowed(head, "POST"), "method not allowed", &caller);
      if (!is_json_media_type(head.value("content-type"))) {
        return refused(head, 415, "unsupported_media_type", "a request body must be application/json", &caller);
      }
      return admit_stream(head, std::move(caller));
    }
    // Answered on a worker: the upstream call may take seconds, and the loop serves everyone.
    if (head.path() == "/v1/models") {
      if (head.method != "GET") return rejected(head, method_not_allowed(head, "GET"), "method not allowed", &caller);
      return {std::nullopt, Admission{std::move(caller), nullptr}};
    }
    // Read on a worker: a usage file may hold a month of records.
    if (head.path() == "/v1/usage") {
      if (head.method != "GET") return rejected(head, method_not_allowed(head, "GET"), "method not allowed", &caller);
      return {std::nullopt, Admission{std::move(caller), nullptr}};
    }
    // Lets a launcher learn, without a call upstream, whether the key it holds is the one this
    // relay serves: the bearer check above has already answered 401 when it is not.
    if (head.path() == "/relay/key") {
      if (head.method != "GET" && head.method != "HEAD") {
        return rejected(head, method_not_allowed(head, "GET, HEAD"), "method not allowed", &caller);
      }
      RequestRecord record = ledger.open(head, user);
      record.status = 204;
      record.outcome = "key matches";
      ledger.close(record, caller.secrets);
      return {FixedAnswer{204, "", ""}};
    }
    std::string message =
        fmt::format("no route for {} {}; this relay serves POST /v1/responses, GET /v1/models and GET /v1/usage", head.method, head.path());
    return rejected(head, error_answer(404, message, "invalid_request_error", "not_found"), "no route", &caller);
  }

  // A stream takes one of its caller's places here; a caller with all of theirs taken hears 429, and
  // nobody else is touched. Their limits are counted on the worker (`answer_counted`).
  Routing admit_stream(const RequestHead& head, Caller caller) {
    StreamSlots::Slot slot = stream_slots.take(caller.user, caller.streams);
    if (!slot) {
      FixedAnswer answer = error_answer(
          429, fmt::format("{} has {} streams open, as many as they may; try again when one ends", caller.user, caller.streams),
          "rate_limit_error", "too_many_streams");
      answer.headers.emplace_back("Retry-After", "1");
      return rejected(head, std::move(answer), "over the caller's streams at once", &caller);
    }
    return {std::nullopt, Admission{std::move(caller), std::move(slot)}};
  }

  // Counts the request towards its caller's requests a minute and checks their tokens, then answers
  // it. Counting is a round trip to Redis when the replicas share it, which the loop, reading
  // everyone's requests on one thread, must never wait for; so it is done here, on the worker.
  bool answer_counted(ClientConnection& connection, const RequestHead& head, const Caller& caller, std::string body) {
    LimitVerdict verdict = limits.admit(caller.user, caller.rpm, caller.tokens, std::chrono::system_clock::now());
    FixedAnswer refusal;
    switch (verdict.kind) {
      case LimitVerdict::Kind::Admit: return answer_responses(connection, head, caller, std::move(body), {});
      // Answered as a stream that fails at once: Codex shows an invalid_prompt failure's message as
      // it is and does not retry it, where it would retry a 429 for as long as the budget stays spent.
      case LimitVerdict::Kind::BudgetSpent: return answer_responses(connection, head, caller, std::move(body), verdict.message);
      case LimitVerdict::Kind::TooFast:
        refusal = error_answer(429, verdict.message, "rate_limit_error", "rate_limit_exceeded");
        break;
      case LimitVerdict::Kind::CountsDown:
        refusal = error_answer(503, verdict.message, "server_error", "limits_unavailable");
        break;
    }
    refusal.headers.emplace_back("Retry-After", std::to_string(verdict.wait.count()));
    std::string bytes = wire_bytes(*rejected(head, std::move(refusal), verdict.reason, &caller).answer, head.keep_alive);
    std::string_view parts[] = {bytes};
    return connection.write_all(parts, settings.write_timeout) && head.keep_alive;
  }

  FixedAnswer refuse(const RequestHead& head, int status, std::string_view message) override {
    if (status == 503) return *rejected(head, error_answer(503, message, "server_error", "server_busy"), message).answer;
    std::string_view code = status == 413   ? "request_too_large"
                            : status == 408 ? "request_timeout"
                            : status == 501 ? "not_implemented"
                            : status == 505 ? "http_version_not_supported"
                                            : "bad_request";
    return *rejected(head, error_answer(status, message, "invalid_request_error", code), message).answer;
  }

  void serve(std::unique_ptr<ClientConnection> connection, RequestHead head, std::string body,
             std::any ticket) override {
    bool reusable = false;
    const Admission& admission = std::any_cast<const Admission&>(ticket);
    const Caller& caller = admission.caller;
    if (head.path() == "/readyz") {
      reusable = answer_readiness(*connection, head, upstreams.front(), ledger, caller.admitted && caller.admin,
                                  settings.write_timeout);
    } else if (head.path() == "/v1/usage") {
      reusable = answer_usage(*connection, head, caller,
                              UsageSources{settings.redis.has_value(), settings.usage_file, limits, callers}, ledger,
                              settings.write_timeout);
    } else if (head.method != "GET") {
      reusable = answer_counted(*connection, head, caller, std::move(body));
    } else if (const Upstream* named = upstream_asked(head)) {
      reusable = answer_models(*connection, head, caller, *named, ledger, settings.write_timeout);
    } else if (upstreams.size() > 1) {
      reusable = answer_model_union(*connection, head, caller, upstreams, ledger, settings.write_timeout);
    } else {
      reusable = answer_models(*connection, head, caller, upstreams.front(), ledger, settings.write_timeout);
    }
    loop.resume(std::move(connection), reusable && !stopping && !draining);
  }

  // The upstream `GET /v1/models?upstream=NAME` asks for, whose own list a launcher caches as that
  // provider's; none for any other query.
  const Upstream* upstream_asked(const RequestHead& head) const {
    std::string_view target = head.target;
    size_t query = target.find('?');
    if (query == std::string_view::npos || !target.substr(query + 1).starts_with("upstream=")) return nullptr;
    std::string_view name = target.substr(query + 1 + std::string_view("upstream=").size());
    for (const Upstream& upstream : upstreams) {
      if (upstream.name == name) return &upstream;
    }
    return nullptr;
  }

  // Where a request for `model` goes on a relay with routes, and how it is written again for another
  // upstream: `text` is the request as it came.
  Route plan_route(std::string_view model, std::string text, std::string session) {
    Route route;
    route.request_bytes = text.size();
    route.session = std::move(session);
    size_t home = chain->home(model);
    std::optional<size_t> long_context = chain->long_context();
    if (estimate && long_context && home != *long_context &&
        estimate->goes_long(route.session, route.request_bytes, output_reserve)) {
      route.order = {*long_context};
    } else {
      route.order = chain->order(home, std::chrono::steady_clock::now());
    }
    if (route.order.front() != home) route.first_model = upstreams[route.order.front()].model;
    route.remap = [text = std::move(text)](const Upstream& upstream,
                                           std::string_view sent) -> Result<std::pair<std::string, ToolNames>> {
      thread_local RequestMapper mapper;
      RequestReading reading = mapper.map(text, upstream.quirks, sent);
      if (!reading.is_object) return varnel::fail("request body is not a JSON object");
      if (!reading.body) return std::unexpected(reading.body.error());
      return std::pair{std::move(*reading.body), std::move(reading.tools)};
    };
    return route;
  }

  // Returns whether the connection can carry another request.
  bool answer_responses(ClientConnection& connection, const RequestHead& head, const Caller& caller,
                        std::string body, const std::string& budget_spent) {
    RequestRecord record = ledger.open(head, caller.user);
    // Each worker keeps its mapper, whose parser keeps its buffers from one request to the next.
    thread_local RequestMapper mapper;
    // With routes, the request is kept as it came, to be written again for another upstream.
    std::string kept = chain ? body : std::string();
    RequestReading reading = mapper.map(std::move(body), upstreams.front().quirks);
    if (!reading.is_object) {
      constexpr std::string_view message = "request body is not a JSON object (or nests deeper than 256 levels)";
      if (budget_spent.empty()) limits.refund(caller.user, caller.rpm, std::chrono::system_clock::now());
      record.status = 400;
      record.outcome = "rejected";
      record.message = message;
      ledger.close(record, caller.secrets);
      std::string bytes = wire_bytes(error_answer(400, message, "invalid_request_error", "invalid_json"), head.keep_alive);
      std::string_view parts[] = {bytes};
      return connection.write_all(parts, settings.write_timeout) && head.keep_alive;
    }
    Route route;
    if (chain && !reading.model.empty()) {
      route = plan_route(reading.model, std::move(kept), record.session);
      if (route.order.front() != 0 || !route.first_model.empty()) {
        auto mapped = route.remap(upstreams[route.order.front()], route.first_model);
        if (mapped) {
          reading.body = std::move(mapped->first);
          reading.tools = std::move(mapped->second);
        } else {
          reading.body = std::unexpected(mapped.error());
        }
      }
    }
    record.model = std::move(reading.model);
    if (reading.body) record.dropped_tools = std::move(reading.dropped_tools);
    std::vector<std::string> secrets = caller.secrets;
    if (!upstream_secrets.empty()) secrets.insert(secrets.end(), upstream_secrets.begin(), upstream_secrets.end());
    StreamJob job(context, connection, head.keep_alive, !head.http_1_0, std::move(record), std::move(secrets));
    // Codex shows the message of an invalid_prompt failure verbatim and does not retry it.
    if (!budget_spent.empty()) return job.refuse("invalid_prompt", budget_spent);
    if (!reading.body) {
      limits.refund(caller.user, caller.rpm, std::chrono::system_clock::now());
      return job.refuse("invalid_prompt", reading.body.error().message());
    }
    return job.run(std::move(*reading.body), caller.forwarded_key, std::move(reading.tools), std::move(route));
  }
};

Relay::Relay(RelaySettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Relay::~Relay() = default;

const Upstream& Relay::upstream() const { return impl_->upstreams.front(); }

const std::vector<Upstream>& Relay::upstreams() const { return impl_->upstreams; }

Result<size_t> Relay::load_keys() { return impl_->callers.load_keys(); }

Result<uint16_t> Relay::bind() {
  auto port = impl_->loop.bind(impl_->settings.listen_host, impl_->settings.port);
  if (!port || impl_->settings.metrics_host.empty()) return port;
  Impl& impl = *impl_;
  impl.metrics_listener =
      std::make_unique<MetricsListener>([&impl] { return impl.metrics.exposition(impl.loop.open_connections()); });
  auto metrics_port = impl.metrics_listener->bind(impl.settings.metrics_host, impl.settings.metrics_port);
  if (!metrics_port) return std::unexpected(metrics_port.error());
  impl.metrics_port = *metrics_port;
  return port;
}

uint16_t Relay::metrics_port() const { return impl_->metrics_port; }

void Relay::drain() {
  impl_->draining = true;
  impl_->loop.close_idle();
}

bool Relay::wait_streams(std::chrono::milliseconds timeout) { return impl_->workers.wait_idle(timeout); }

Result<bool> Relay::serve() {
  if (impl_->settings.redis) {
    impl_->limits.probe(std::chrono::system_clock::now());
    impl_->metrics.shared_state_up(impl_->limits.up());
  }
  if (impl_->metrics_listener) impl_->metrics_listener->start();
  impl_->refresh.start();
  if (impl_->chain && !impl_->lister.joinable()) impl_->lister = std::thread([this] { impl_->list_models(); });
  Result<void> served = impl_->loop.run();
  if (!served) {
    // The streams open go on to their end or to the stop that follows; no new ones come.
    return std::unexpected(served.error());
  }
  auto deadline = std::chrono::steady_clock::now() + stop_grace;
  bool streams_ended = impl_->workers.wait_idle(stop_grace);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return impl_->short_calls.wait_idle(std::max(left, std::chrono::milliseconds(0))) && streams_ended;
}

void Relay::stop() {
  impl_->stopping = true;
  impl_->loop.stop();
  if (impl_->metrics_listener) impl_->metrics_listener->stop();
  impl_->refresh.stop();
}

}  // namespace brellix
