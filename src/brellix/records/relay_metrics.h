#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

  /// Counts one finished request; from any thread.
  void record(const RequestRecord& record);
  /// Streams open now; the stream jobs move it.
  std::atomic<int>& open_streams();
  /// The exposition, with `open_connections` as the connections gauge.
  std::string exposition(size_t open_connections);

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

}  // namespace brellix
