#include "readiness.h"

#include <string>

#include <fmt/format.h>

#include "curl_upstream.h"

namespace brellix {

namespace {

constexpr auto readiness_timeout = std::chrono::seconds(5);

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
  if (head.path() == "/healthz") return text_answer(200, "ok");
  if (draining) return text_answer(503, "draining");
  if (ledger.upstream_recently_answered()) return text_answer(200, "ready");
  return std::nullopt;
}

bool answer_readiness(ClientConnection& connection, const RequestHead& head, const Upstream& upstream,
                      Ledger& ledger, std::chrono::milliseconds write_timeout) {
  auto fetched = fetch_document(upstream.models_url, upstream.key,
                                FetchLimits{.max_bytes = 1024 * 1024, .timeout = readiness_timeout});
  FixedAnswer answer;
  if (fetched) {
    ledger.upstream_answered();
    answer = text_answer(200, "ready");
  } else {
    answer = text_answer(503, redact("upstream not answering: " + fetched.error().message(), {upstream.key}));
  }
  std::string bytes = wire_bytes(answer, head.keep_alive, head.method == "HEAD");
  std::string_view parts[] = {bytes};
  return connection.write_all(parts, write_timeout) && head.keep_alive;
}

}  // namespace brellix
