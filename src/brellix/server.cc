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
#include "request_log.h"
#include "request_mapping.h"
#include "stream_job.h"
#include "upstream_failure.h"
#include "upstream.h"
#include "worker_pool.h"

namespace brellix {

namespace {

// Equality that takes the same time wherever the first difference is, for the relay's key.
bool constant_time_equal(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Open streams get this long after a stop to send their response.failed and end.
constexpr auto stop_grace = std::chrono::milliseconds(750);

std::string request_id() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return fmt::format("{:08x}", engine());
}

std::string bearer_token(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() < scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  }
  header.remove_prefix(scheme.size());
  while (header.starts_with(' ')) header.remove_prefix(1);
  while (header.ends_with(' ')) header.remove_suffix(1);
  return std::string(header);
}

RequestRecord record_for(const RequestHead& head) {
  RequestRecord record;
  record.id = request_id();
  // A head cut short by a parse error or a deadline may have no method yet.
  record.method = head.method.empty() ? "-" : head.method;
  // Without the query: a client may put a key there, and nothing the relay serves reads one.
  record.path = head.path();
  record.session = head.value("session-id");
  return record;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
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
  StreamContext context;
  ConnectionLoop loop;
  // Last, so that it is destroyed first: its tasks use everything above.
  WorkerPool workers;

  explicit Impl(RelaySettings s)
      : settings(std::move(s)),
        quirks(settings.quirks.empty() ? quirks_for_upstream(settings.upstream)
                                       : quirks_named(settings.quirks).value_or(HostQuirks{})),
        context{.settings = settings,
                .completions_url = settings.upstream + "/chat/completions",
                .upstream = &upstream,
                .stopping = &stopping},
        loop(LoopSettings{.max_body = settings.max_body_bytes,
                          .header_timeout = settings.header_timeout,
                          .max_connections = settings.max_connections},
             *this, workers),
        workers(settings.max_streams) {}

  // Every line a request leaves in the log goes through the redaction its stream's messages do.
  // A caller's token is a secret only when the relay would forward it: a wrong one sent to a
  // keyed relay may be any word, and redacting it could blank the line's own text.
  void log_record(const RequestHead& head, const RequestRecord& record) {
    std::string caller_token = settings.api_key.empty() ? bearer_token(head.value("authorization")) : "";
    log_request(record, {settings.api_key, settings.caller_token, caller_token});
  }

  FixedAnswer rejected(const RequestHead& head, FixedAnswer answer, std::string_view message) {
    RequestRecord record = record_for(head);
    record.status = answer.status;
    record.outcome = "rejected";
    record.message = message;
    log_record(head, record);
    return answer;
  }

  FixedAnswer refused(const RequestHead& head, int status, std::string_view code, std::string_view message) {
    return rejected(head, error_answer(status, message, "invalid_request_error", code), message);
  }

  // A web page can reach a loopback port too: by a cross-site fetch, which a browser marks with
  // Origin or Sec-Fetch-Site, or after DNS rebinding under its own host name, which the Host
  // shows. Neither is a client of this relay, and a keyless relay would lend it the caller's
  // upstream. Codex and the launcher send none of these headers but a loopback Host.
  std::optional<FixedAnswer> browser_refusal(const RequestHead& head) {
    std::string_view host = head.value("host");
    if (head.count("host") == 1 && host.empty()) return refused(head, 400, "bad_request", "empty Host header");
    if ((head.count("host") == 1 && !names_loopback(host)) ||
        (!head.target_authority().empty() && !names_loopback(head.target_authority()))) {
      return refused(head, 421, "misdirected_request", "this relay answers only to a loopback Host");
    }
    std::string_view site = head.value("sec-fetch-site");
    if (head.count("origin") > 0 || (head.count("sec-fetch-site") > 0 && site != "none" && site != "same-origin")) {
      return refused(head, 403, "forbidden", "requests from web pages are not served");
    }
    return std::nullopt;
  }

  std::optional<FixedAnswer> route(const RequestHead& head) override {
    if (auto refusal = browser_refusal(head)) return refusal;
    // Two Authorization lines could carry two keys, and which one a check reads is a guess.
    if (head.count("authorization") > 1) {
      return refused(head, 400, "invalid_request", "more than one Authorization header");
    }
    const std::string& required = settings.caller_token.empty() ? settings.api_key : settings.caller_token;
    if (!required.empty() && !constant_time_equal(bearer_token(head.value("authorization")), required)) {
      return rejected(head,
                      error_answer(401, "missing or wrong bearer token for this relay", "invalid_request_error",
                                   "invalid_api_key"),
                      "missing or wrong bearer token");
    }
    // The routes: one branch per path, each checking its methods.
    if (head.path() == "/v1/responses") {
      if (head.method != "POST") return rejected(head, method_not_allowed(head, "POST"), "method not allowed");
      if (!is_json_media_type(head.value("content-type"))) {
        return refused(head, 415, "unsupported_media_type", "a request body must be application/json");
      }
      return std::nullopt;
    }
    // Answered on a worker: the upstream call may take seconds, and the loop serves everyone.
    if (head.path() == "/v1/models") {
      if (head.method != "GET") return rejected(head, method_not_allowed(head, "GET"), "method not allowed");
      return std::nullopt;
    }
    // Lets a launcher learn, without a call upstream, whether the key it holds is the one this
    // relay serves: the bearer check above has already answered 401 when it is not.
    if (head.path() == "/relay/key") {
      if (head.method != "GET" && head.method != "HEAD") {
        return rejected(head, method_not_allowed(head, "GET, HEAD"), "method not allowed");
      }
      RequestRecord record = record_for(head);
      record.status = 204;
      record.outcome = "key matches";
      log_record(head, record);
      return FixedAnswer{204, "", ""};
    }
    std::string message =
        fmt::format("no route for {} {}; this relay serves POST /v1/responses and GET /v1/models", head.method, head.path());
    return rejected(head, error_answer(404, message, "invalid_request_error", "not_found"), "no route");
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
    bool reusable = head.method == "GET" ? answer_models(*connection, head)
                                         : answer_responses(*connection, head, std::move(body));
    loop.resume(std::move(connection), reusable && !stopping);
  }

  // The upstream's own model list, passed through unchanged so that whoever asks reads each
  // provider's extra fields (context windows, modalities) as the provider wrote them.
  bool answer_models(ClientConnection& connection, const RequestHead& head) {
    RequestRecord record = record_for(head);
    auto started = std::chrono::steady_clock::now();
    std::string caller_token = bearer_token(head.value("authorization"));
    std::vector<std::string> secrets = {settings.api_key, settings.caller_token, caller_token};
    // As for a stream: the relay's own token proves the caller to this relay alone.
    std::string bearer = !settings.api_key.empty() ? settings.api_key : settings.caller_token.empty() ? caller_token : "";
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
    RequestRecord record = record_for(head);
    std::string caller_token = bearer_token(head.value("authorization"));
    std::vector<std::string> secrets = {settings.api_key, settings.caller_token, caller_token};
    // The relay's own token proves the caller to this relay alone; the upstream never sees it.
    std::string bearer = !settings.api_key.empty() ? settings.api_key : settings.caller_token.empty() ? caller_token : "";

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

Result<uint16_t> Relay::bind() { return impl_->loop.bind(impl_->settings.port); }

Result<bool> Relay::serve() {
  Result<void> served = impl_->loop.run();
  if (!served) {
    // The streams open go on to their end or to the stop that follows; no new ones come.
    return std::unexpected(served.error());
  }
  return impl_->workers.wait_idle(stop_grace);
}

void Relay::stop() {
  impl_->stopping = true;
  impl_->loop.stop();
}

}  // namespace brellix
