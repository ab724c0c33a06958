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
  Ledger(const Callers& callers, RelayMetrics& metrics) : callers_(callers), metrics_(metrics) {}

  /// The request's caller, from its Authorization header.
  Caller identify(const RequestHead& head) const { return callers_.identify(head.value("authorization")); }

  /// A new record of the request, with a fresh id, as its head shows it; `user` is the caller's
  /// name, or the name of a request whose key nobody has looked at yet when empty.
  RequestRecord open(const RequestHead& head, std::string_view user = {}) const;

  /// Logs a request answered without a stream, each secret redacted, and counts it.
  void close(const RequestRecord& record, const std::vector<std::string>& secrets);

  /// Counts a request whose log line is written: the metrics, and the upstream's last answer.
  void finished(const RequestRecord& record);

  /// The upstream answered just now, whatever it said.
  void upstream_answered();
  /// Whether the upstream answered within the last minute.
  bool upstream_recently_answered() const;

 private:
  const Callers& callers_;
  RelayMetrics& metrics_;
  std::atomic<std::chrono::steady_clock::rep> upstream_answered_at_{0};
};

}  // namespace brellix
