/*
 * Answers health probes from what the relay already knows where it can, and asks the upstream
 * where it cannot. The probe path and the background thread share one check, which records an
 * answer in the ledger; later probes are then answered from there without a call. The thread does
 * nothing until a probe has been seen, and looks again every few seconds until stopped.
 */
#include "readiness.h"

#include <string>

#include <fmt/format.h>

#include "curl_upstream.h"
#include "request_log.h"

namespace brellix {

namespace {

constexpr auto readiness_timeout = std::chrono::seconds(5);
// How often the refresh looks, and how old the upstream's last answer may grow before it asks:
// half of the minute readiness trusts an answer for.
constexpr auto refresh_every = std::chrono::seconds(5);
constexpr auto refresh_after = std::chrono::seconds(30);

FixedAnswer text_answer(int status, std::string_view text) {
  return FixedAnswer{status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

}  // namespace

// Probes ask without a key and may name the address they dialled as Host (a kubelet does); the
// answers tell nothing a caller could use.
std::optional<FixedAnswer> health_answer(const RequestHead& head, bool draining, const Ledger& ledger) {
  if (head.method != "GET" && head.method != "HEAD") {
    FixedAnswer answer = error_answer(405, fmt::format("{} takes GET, HEAD, not {}", head.path(), head.method),
                                      "invalid_request_error", "method_not_allowed");
    answer.headers.emplace_back("Allow", "GET, HEAD");
    return answer;
  }
  // Comes before the draining check: a draining relay is still alive, and only its readiness
  // fails.
  if (head.path() == "/healthz") return text_answer(200, "ok");
  // Draining outranks a recent upstream answer.
  if (draining) return text_answer(503, "draining");
  if (ledger.upstream_recently_answered()) return text_answer(200, "ready");
  return std::nullopt;
}

std::optional<std::string> check_upstream(const Upstream& upstream, Ledger& ledger) {
  auto fetched = fetch_document(upstream.models_url, upstream.key,
                                FetchLimits{.max_bytes = 1024 * 1024, .timeout = readiness_timeout});
  // The message can reach the log and an admin's answer, so the key is taken out here, once for
  // both.
  if (!fetched) return redact(fetched.error().message(), {upstream.key});
  ledger.upstream_answered();
  return std::nullopt;
}

bool answer_readiness(ClientConnection& connection, const RequestHead& head, const Upstream& upstream,
                      Ledger& ledger, bool admin, std::chrono::milliseconds write_timeout) {
  FixedAnswer answer = text_answer(200, "ready");
  if (auto why = check_upstream(upstream, ledger)) {
    log_line("readiness: upstream not answering: " + *why);
    answer = text_answer(503, admin ? "upstream not answering: " + *why : "upstream not answering");
  }
  std::string bytes = wire_bytes(answer, head.keep_alive, head.method == "HEAD");
  std::string_view parts[] = {bytes};
  return connection.write_all(parts, write_timeout) && head.keep_alive;
}

ReadinessRefresh::ReadinessRefresh(const Upstream& upstream, Ledger& ledger) : upstream_(upstream), ledger_(ledger) {}

ReadinessRefresh::~ReadinessRefresh() {
  stop();
  if (thread_.joinable()) thread_.join();
}

// Relaxed is enough, since the flag publishes no other data; it is never cleared.
void ReadinessRefresh::probed() { probed_.store(true, std::memory_order_relaxed); }

void ReadinessRefresh::start() {
  // Call once: assigning over a running thread would end the process.
  thread_ = std::thread([this] { run(); });
}

void ReadinessRefresh::stop() {
  {
    // Without the lock, the notice could fall between the thread's test of stopping_ and its
    // sleep, and stopping would wait out the interval.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void ReadinessRefresh::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, refresh_every, [this] { return stopping_; })) {
    // An answer just under 30 s old is left until the next look, at about 35 s; with a check of up
    // to 5 s that makes 40 s, still inside the minute.
    if (!probed_.load(std::memory_order_relaxed) || ledger_.upstream_answered_within(refresh_after)) continue;
    // Released for the call, so stop() need not wait for the upstream; a stop made meanwhile is
    // seen when wait_for tests stopping_ before sleeping.
    lock.unlock();
    if (auto why = check_upstream(upstream_, ledger_)) log_line("readiness: upstream not answering: " + *why);
    lock.lock();
  }
}

}  // namespace brellix
