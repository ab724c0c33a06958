#include "server.h"

// The front is a poll() loop of our own (connection_loop), not cpp-httplib: httplib gives every
// connection a thread from a fixed pool for as long as it is open, and times reads per call, so
// a few dozen idle keep-alive sockets or byte-a-second senders left nobody to serve Codex.
// Here a connection holds a thread only while its answer streams. poll() rather than epoll or
// kqueue keeps one code path for Linux and macOS; a relay serves hundreds of sockets, not tens
// of thousands, and at that size poll's linear scan costs microseconds.
#include <atomic>
#include <random>

#include <fmt/format.h>

#include "connection_loop.h"
#include "http_response.h"
#include "json_util.h"
#include "callers.h"
#include "metrics_listener.h"
#include "rate_limiter.h"
#include "relay_metrics.h"
#include "request_log.h"
#include "request_mapping.h"
#include "stream_job.h"
#include "text.h"
#include "upstream_failure.h"
#include "upstream.h"
#include "worker_pool.h"

namespace brellix {

namespace {

using varnel::equal_ignoring_case;

// Open streams get this long after a stop to send their response.failed and end.
constexpr auto stop_grace = std::chrono::milliseconds(750);

std::string request_id() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return fmt::format("{:08x}", engine());
}

RequestRecord record_for(const RequestHead& head, std::string_view user) {
  RequestRecord record;
  record.user = user;
  record.id = request_id();
  // A head cut short by a parse error or a deadline may have no method yet.
  record.method = head.method.empty() ? "-" : head.method;
  // Without the query: a client may put a key there, and nothing the relay serves reads one.
  record.path = head.path();
  record.session = head.value("session-id");
  return record;
}

// A Host (or absolute-form authority) that names this machine's loopback, with or without a port.
bool names_loopback(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return name == "127.0.0.1" || name == "[::1]" || equal_ignoring_case(name, "localhost");
}

// Whether a Host names `public_host`, with or without a port.
bool names_host(std::string_view host, std::string_view public_host) {
  if (host.size() > public_host.size() && host[public_host.size()] == ':') host = host.substr(0, public_host.size());
  return equal_ignoring_case(host, public_host);
}

// How long a successful upstream answer keeps the relay ready without asking again.
constexpr auto ready_memory = std::chrono::seconds(60);
constexpr auto readiness_timeout = std::chrono::seconds(5);

FixedAnswer text_answer(int status, std::string_view text) {
  return FixedAnswer{status, "text/plain; charset=utf-8", std::string(text) + "\n"};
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
  HostQuirks quirks;
  UpstreamClient upstream;
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};
  RelayMetrics metrics{BRELLIX_VERSION};
  RateLimiter limiter;
  Callers callers{settings};
  std::atomic<std::chrono::steady_clock::rep> upstream_answered_at{0};
  StreamContext context;
  ConnectionLoop loop;
  std::unique_ptr<MetricsListener> metrics_listener;
  uint16_t metrics_port = 0;
  // Last, so that they are destroyed first: their tasks use everything above.
  WorkerPool workers;
  WorkerPool short_calls;

  explicit Impl(RelaySettings s)
      : settings(std::move(s)),
        quirks(settings.quirks.empty() ? quirks_for_upstream(settings.upstream)
                                       : quirks_named(settings.quirks).value_or(HostQuirks{})),
        context{.settings = settings,
                .completions_url = settings.upstream + "/chat/completions",
                .upstream = &upstream,
                .stopping = &stopping,
                .draining = &draining,
                .open_streams = &metrics.open_streams(),
                .finished = [this](const RequestRecord& record) { finished(record); }},
        loop(LoopSettings{.max_body = settings.max_body_bytes,
                          .header_timeout = settings.header_timeout,
                          .max_connections = settings.max_connections},
             *this, workers, short_calls),
        workers(settings.max_streams),
        short_calls(relay_defaults::max_model_lists) {}

  // The model list is the only GET that reaches `serve`; `route` answers the others itself.
  bool is_short_call(const RequestHead& head) const override { return head.method == "GET"; }

  std::string user_of(const RequestHead& head) const { return callers.identify(head.value("authorization")).user; }

  std::vector<std::string> secrets_for(const RequestHead& head) const { return callers.secrets(head.value("authorization")); }

  void finished(const RequestRecord& record) {
    metrics.record(record);
    if (record.upstream_status != 0) upstream_answered_at = std::chrono::steady_clock::now().time_since_epoch().count();
  }

  bool upstream_recently_answered() const {
    auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(upstream_answered_at.load()));
    return upstream_answered_at.load() != 0 && std::chrono::steady_clock::now() - at < ready_memory;
  }

  // Every line a request leaves in the log goes through the redaction its stream's messages do.
  void log_record(const RequestHead& head, const RequestRecord& record) {
    log_request(record, secrets_for(head));
    finished(record);
  }

  FixedAnswer rejected(const RequestHead& head, FixedAnswer answer, std::string_view message,
                       std::string_view user = {}) {
    RequestRecord record = record_for(head, !user.empty() ? user : callers.unknown_user());
    record.status = answer.status;
    record.outcome = "rejected";
    record.message = message;
    log_record(head, record);
    return answer;
  }

  FixedAnswer refused(const RequestHead& head, int status, std::string_view code, std::string_view message,
                      std::string_view user = {}) {
    return rejected(head, error_answer(status, message, "invalid_request_error", code), message, user);
  }

  // A web page can reach a loopback port too: by a cross-site fetch, which a browser marks with
  // Origin or Sec-Fetch-Site, or after DNS rebinding under its own host name, which the Host
  // shows. Neither is a client of this relay, and a keyless relay would lend it the caller's
  // upstream. Codex and the launcher send none of these headers but a loopback Host.
  std::optional<FixedAnswer> browser_refusal(const RequestHead& head) {
    std::string_view host = head.value("host");
    if (head.count("host") == 1 && host.empty()) return refused(head, 400, "bad_request", "empty Host header");
    if ((head.count("host") == 1 && !host_allowed(host)) ||
        (!head.target_authority().empty() && !host_allowed(head.target_authority()))) {
      return refused(head, 421, "misdirected_request",
                     settings.public_host.empty() ? "this relay answers only to a loopback Host"
                                                  : "this relay answers only to its public host name");
    }
    std::string_view site = head.value("sec-fetch-site");
    if (head.count("origin") > 0 || (head.count("sec-fetch-site") > 0 && site != "none" && site != "same-origin")) {
      return refused(head, 403, "forbidden", "requests from web pages are not served");
    }
    return std::nullopt;
  }

  // A loopback listener answers to loopback names, and to the public name when one is given (a
  // load balancer on the same machine passes the clients' Host on). A listener beyond loopback
  // answers to the public name alone when one is given, and to any name otherwise: its keys, not
  // its Host, keep strangers out.
  bool host_allowed(std::string_view host) const {
    if (!settings.public_host.empty() && names_host(host, settings.public_host)) return true;
    if (is_loopback_address(settings.listen_host)) return names_loopback(host);
    return settings.public_host.empty();
  }

  // Probes ask without a key and may name the address they dialled as Host (a kubelet does);
  // the answers tell nothing a caller could use.
  std::optional<FixedAnswer> health(const RequestHead& head) {
    if (head.method != "GET" && head.method != "HEAD") return method_not_allowed(head, "GET, HEAD");
    if (head.path() == "/healthz") return text_answer(200, "ok");
    if (draining) return text_answer(503, "draining");
    if (upstream_recently_answered()) return text_answer(200, "ready");
    // Asked on a worker: the upstream may take seconds to answer.
    return std::nullopt;
  }

  std::optional<FixedAnswer> route(const RequestHead& head) override {
    if (head.path() == "/healthz" || head.path() == "/readyz") return health(head);
    if (auto refusal = browser_refusal(head)) return refusal;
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
    Callers::Caller caller = callers.identify(head.value("authorization"));
    if (!caller.admitted) {
      return rejected(head,
                      error_answer(401, "missing or wrong bearer token for this relay", "invalid_request_error",
                                   "invalid_api_key"),
                      "missing or wrong bearer token");
    }
    const std::string& user = caller.user;
    if (head.path() == "/v1/responses" && head.method == "POST") {
      if (auto wait = limiter.admit(user, caller.rpm, std::chrono::steady_clock::now())) {
        FixedAnswer answer = error_answer(
            429, fmt::format("{} makes more than {} requests a minute; try again in {} s", user, caller.rpm, wait->count()),
            "rate_limit_error", "rate_limit_exceeded");
        answer.headers.emplace_back("Retry-After", std::to_string(wait->count()));
        return rejected(head, std::move(answer), "over the caller's requests a minute", user);
      }
    }
    // The one key that can read the metrics on this listener, for a relay without a listener of
    // its own for them.
    if (head.path() == "/metrics" && caller.admin) {
      if (head.method != "GET") return rejected(head, method_not_allowed(head, "GET"), "method not allowed", user);
      return FixedAnswer{200, std::string(exposition_content_type), metrics.exposition(loop.open_connections())};
    }
    // The routes: one branch per path, each checking its methods.
    if (head.path() == "/v1/responses") {
      if (head.method != "POST") return rejected(head, method_not_allowed(head, "POST"), "method not allowed", user);
      if (!is_json_media_type(head.value("content-type"))) {
        return refused(head, 415, "unsupported_media_type", "a request body must be application/json", user);
      }
      return std::nullopt;
    }
    // Answered on a worker: the upstream call may take seconds, and the loop serves everyone.
    if (head.path() == "/v1/models") {
      if (head.method != "GET") return rejected(head, method_not_allowed(head, "GET"), "method not allowed", user);
      return std::nullopt;
    }
    // Lets a launcher learn, without a call upstream, whether the key it holds is the one this
    // relay serves: the bearer check above has already answered 401 when it is not.
    if (head.path() == "/relay/key") {
      if (head.method != "GET" && head.method != "HEAD") {
        return rejected(head, method_not_allowed(head, "GET, HEAD"), "method not allowed", user);
      }
      RequestRecord record = record_for(head, user);
      record.status = 204;
      record.outcome = "key matches";
      log_record(head, record);
      return FixedAnswer{204, "", ""};
    }
    std::string message =
        fmt::format("no route for {} {}; this relay serves POST /v1/responses and GET /v1/models", head.method, head.path());
    return rejected(head, error_answer(404, message, "invalid_request_error", "not_found"), "no route", user);
  }

  FixedAnswer refuse(const RequestHead& head, int status, std::string_view message) override {
    if (status == 503) return rejected(head, error_answer(503, message, "server_error", "server_busy"), message);
    std::string_view code = status == 413   ? "request_too_large"
                            : status == 408 ? "request_timeout"
                            : status == 501 ? "not_implemented"
                            : status == 505 ? "http_version_not_supported"
                                            : "bad_request";
    return rejected(head, error_answer(status, message, "invalid_request_error", code), message);
  }

  void serve(std::unique_ptr<ClientConnection> connection, RequestHead head, std::string body) override {
    bool reusable = head.path() == "/readyz" ? answer_readiness(*connection, head)
                    : head.method == "GET"   ? answer_models(*connection, head)
                                             : answer_responses(*connection, head, std::move(body));
    loop.resume(std::move(connection), reusable && !stopping && !draining);
  }

  // Ready when the upstream answers at all: any status shows it is there, while a refused
  // connection or a timeout does not.
  bool answer_readiness(ClientConnection& connection, const RequestHead& head) {
    auto fetched = fetch_document(settings.upstream + "/models", settings.api_key,
                                  FetchLimits{.max_bytes = 1024 * 1024, .timeout = readiness_timeout});
    FixedAnswer answer;
    if (fetched) {
      upstream_answered_at = std::chrono::steady_clock::now().time_since_epoch().count();
      answer = text_answer(200, "ready");
    } else {
      answer = text_answer(503, redact("upstream not answering: " + fetched.error().message(), {settings.api_key}));
    }
    std::string bytes = wire_bytes(answer, head.keep_alive, head.method == "HEAD");
    std::string_view parts[] = {bytes};
    return connection.write_all(parts, settings.write_timeout) && head.keep_alive;
  }

  // The upstream's own model list, passed through unchanged so that whoever asks reads each
  // provider's extra fields (context windows, modalities) as the provider wrote them.
  bool answer_models(ClientConnection& connection, const RequestHead& head) {
    RequestRecord record = record_for(head, user_of(head));
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> secrets = secrets_for(head);
    std::string bearer = callers.upstream_bearer(head.value("authorization"));
    FixedAnswer answer;
    auto fetched = fetch_document(settings.upstream + "/models", bearer, FetchLimits{});
    if (!fetched) {
      std::string message = redact("upstream model list: " + fetched.error().message(), secrets);
      answer = error_answer(502, message, "server_error", "upstream_error");
      record.outcome = "failed";
      record.message = message;
    } else if (fetched->status != 200) {
      Failure failure = failure_for_status(fetched->status, fetched->body, fetched->retry_after);
      std::string message = redact(failure.message, secrets);
      bool client_side = fetched->status >= 400 && fetched->status < 500;
      // Only a real HTTP error status passes through; anything else would confuse the caller.
      int status = fetched->status >= 400 && fetched->status < 600 ? static_cast<int>(fetched->status) : 502;
      answer = error_answer(status, message, client_side ? "invalid_request_error" : "server_error",
                            fetched->status == 401 ? "invalid_api_key" : client_side ? "upstream_refused" : "upstream_error");
      record.upstream_status = fetched->status;
      record.outcome = "failed";
      record.message = message;
    } else if (!json::accept(fetched->body)) {
      constexpr std::string_view message = "upstream model list is not JSON";
      answer = error_answer(502, message, "server_error", "upstream_error");
      record.upstream_status = 200;
      record.outcome = "failed";
      record.message = message;
    } else {
      answer = FixedAnswer{200, "application/json", std::move(fetched->body)};
      record.upstream_status = 200;
      record.outcome = "completed";
    }
    record.status = answer.status;
    record.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log_record(head, record);
    std::string bytes = wire_bytes(answer, head.keep_alive);
    std::string_view parts[] = {bytes};
    return connection.write_all(parts, settings.write_timeout) && head.keep_alive;
  }

  // Returns whether the connection can carry another request.
  bool answer_responses(ClientConnection& connection, const RequestHead& head, std::string body) {
    RequestRecord record = record_for(head, user_of(head));
    std::vector<std::string> secrets = secrets_for(head);
    std::string bearer = callers.upstream_bearer(head.value("authorization"));

    // Each worker keeps its mapper, whose parser keeps its buffers from one request to the next.
    thread_local RequestMapper mapper;
    RequestReading reading = mapper.map(std::move(body), quirks);
    if (!reading.is_object) {
      constexpr std::string_view message = "request body is not a JSON object (or nests deeper than 256 levels)";
      record.status = 400;
      record.outcome = "rejected";
      record.message = message;
      log_record(head, record);
      std::string bytes = wire_bytes(error_answer(400, message, "invalid_request_error", "invalid_json"), head.keep_alive);
      std::string_view parts[] = {bytes};
      return connection.write_all(parts, settings.write_timeout) && head.keep_alive;
    }
    record.model = std::move(reading.model);
    if (reading.body) record.dropped_tools = std::move(reading.dropped_tools);
    StreamJob job(context, connection, head.keep_alive, !head.http_1_0, std::move(record), std::move(secrets));
    // Codex shows the message of an invalid_prompt failure verbatim and does not retry it.
    if (!reading.body) return job.refuse("invalid_prompt", reading.body.error().message());
    return job.run(std::move(*reading.body), std::move(bearer), std::move(reading.tools));
  }
};

Relay::Relay(RelaySettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Relay::~Relay() = default;

const HostQuirks& Relay::quirks() const { return impl_->quirks; }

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
  if (impl_->metrics_listener) impl_->metrics_listener->start();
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
}

}  // namespace brellix
