#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client_connection.h"
#include "http_request.h"
#include "http_response.h"
#include "ledger.h"
#include "upstream.h"

namespace brellix {

/// The answer to a probe of `/healthz` or `/readyz` that needs no call upstream: alive, draining,
/// or ready because the upstream answered lately. Nothing when the upstream must be asked
/// (`answer_readiness`, on a worker: it may take seconds).
std::optional<FixedAnswer> health_answer(const RequestHead& head, bool draining, const Ledger& ledger);

/// Asks the upstream for its model list: whether it answers at all, since any status shows it is
/// there, while a refused connection or a timeout does not; nothing when it does, else why not.
/// An answer counts in `ledger`.
std::optional<std::string> check_upstream(const Upstream& upstream, Ledger& ledger);

/// Answers `/readyz` by checking the upstream now. Why it is not ready goes to the log, and to an
/// admin key: a probe without one hears "upstream not answering" and nothing of where the upstream
/// is. Returns whether the connection can carry another request.
bool answer_readiness(ClientConnection& connection, const RequestHead& head, const Upstream& upstream,
                      Ledger& ledger, bool admin, std::chrono::milliseconds write_timeout);

/// Keeps a probed relay's readiness fresh while no request reaches the upstream: every few
/// seconds, once the upstream's last answer is half as old as readiness trusts it, it is asked
/// again on a thread of its own, so that an idle replica stays ready and a probe never waits. A
/// relay nobody probes asks nothing.
class ReadinessRefresh {
 public:
  ReadinessRefresh(const Upstream& upstream, Ledger& ledger);
  ~ReadinessRefresh();
  ReadinessRefresh(const ReadinessRefresh&) = delete;
  ReadinessRefresh& operator=(const ReadinessRefresh&) = delete;

  /// A probe asked: from now on readiness is kept fresh.
  void probed();
  void start();
  /// Ends the refresh without waiting for a check in flight; the destructor waits for it.
  void stop();

 private:
  void run();

  const Upstream& upstream_;
  Ledger& ledger_;
  std::atomic<bool> probed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brellix
