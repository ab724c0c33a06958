#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "callers.h"
#include "http_request.h"
#include "relay_metrics.h"
#include "request_log.h"

namespace brellix {

/// What the relay keeps of each request: who sent it (read once, when its head arrives), its id and
/// record, its log line and usage record, and the metrics and readiness it counts towards.
class Ledger {
 public:
  /// X-Forwarded-For is believed from `trusted_proxies` alone (numeric addresses).
  Ledger(const Callers& callers, RelayMetrics& metrics, std::vector<std::string> trusted_proxies = {})
      : callers_(callers), metrics_(metrics), trusted_proxies_(std::move(trusted_proxies)) {}

  /// The request's caller, from its Authorization header.
  Caller identify(const RequestHead& head) const { return callers_.identify(head.value("authorization")); }

  /// The client a request came from: its connection's peer, unless that is a trusted proxy, whose
  /// X-Forwarded-For then names it (the address nearest to the proxies that no trusted one wrote).
  std::string client_of(const RequestHead& head) const;

  /// A new record of the request, with a fresh id, as its head shows it; `user` is the caller's
  /// name, or the name of a request whose key nobody has looked at yet when empty.
  RequestRecord open(const RequestHead& head, std::string_view user = {}) const;

  /// Logs a request answered without a stream, each secret redacted, and counts it.
  void close(const RequestRecord& record, const std::vector<std::string>& secrets);

  /// Counts a request whose log line is written: the metrics, and the upstream's last answer.
  void finished(const RequestRecord& record);

  /// The model ids the upstream's list named, for the metrics' labels.
  void models_listed(const std::vector<std::string>& ids) { metrics_.list_models(ids); }

  /// The upstream answered just now, whatever it said.
  void upstream_answered();
  /// Whether the upstream answered within the last minute: the relay is ready.
  bool upstream_recently_answered() const { return upstream_answered_within(std::chrono::seconds(60)); }
  bool upstream_answered_within(std::chrono::steady_clock::duration age) const;

 private:
  const Callers& callers_;
  RelayMetrics& metrics_;
  const std::vector<std::string> trusted_proxies_;
  std::atomic<std::chrono::steady_clock::rep> upstream_answered_at_{0};
};

}  // namespace brellix
