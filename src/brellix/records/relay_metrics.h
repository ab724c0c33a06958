#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "request_log.h"

namespace brellix {

/// What a relay has served, by caller and model, in the Prometheus text format: requests and
/// their outcomes, tokens, durations, time to the first token, upstream errors, open streams and
/// connections, and the build.
class RelayMetrics {
 public:
  explicit RelayMetrics(std::string_view version);
  ~RelayMetrics();
  RelayMetrics(const RelayMetrics&) = delete;
  RelayMetrics& operator=(const RelayMetrics&) = delete;

  /// Counts one finished request; from any thread. Its model has a label of its own when the
  /// upstream listed it or answered it, within a limit per process; else it counts as "other".
  void record(const RequestRecord& record);
  /// The model ids an upstream's list named.
  void list_models(const std::vector<std::string>& ids);
  /// Whether the counts replicas share answer; the series exists once this is first called.
  void shared_state_up(bool up);
  /// The share of `user`'s budget for `window` ("day", "month") spent, as their tokens are counted.
  void budget_used(std::string_view user, std::string_view window, double ratio);
  /// Streams open now; the stream jobs move it.
  std::atomic<int>& open_streams();
  /// The exposition, with `open_connections` as the connections gauge.
  std::string exposition(size_t open_connections);

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

}  // namespace brellix
