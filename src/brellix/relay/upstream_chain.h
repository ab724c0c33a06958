#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "upstream.h"

namespace brellix {

/// The order in which a request's attempts try the relay's upstreams, and the upstreams passed
/// over for a while after failing. Shared by every stream; from any thread.
class UpstreamChain {
 public:
  using Clock = std::chrono::steady_clock;

  /// `upstreams` outlive the chain; the first is the primary.
  explicit UpstreamChain(const std::vector<Upstream>& upstreams);

  /// Where a request for `model` goes: the first upstream that serves it, else the primary.
  size_t home(std::string_view model) const;
  /// The long-context upstream; none when no upstream has that role.
  std::optional<size_t> long_context() const { return long_context_; }

  /// The upstreams a request whose home is `home` may try, in order: its home, then every
  /// fallback upstream in the file's order. Those cooling are passed over, so that requests stay
  /// on a fallback while the upstream before it cools, and come back once it has; when all of
  /// them are cooling, the one whose cooling ends first alone.
  std::vector<size_t> order(size_t home, Clock::time_point now) const;

  /// Passes `upstream` over until `now + cooling`; a longer cooling already in force stays.
  void cool(size_t upstream, std::chrono::milliseconds cooling, Clock::time_point now);
  bool cooling(size_t upstream, Clock::time_point now) const;

 private:
  const std::vector<Upstream>& upstreams_;
  std::optional<size_t> long_context_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> cool_until_;
};

}  // namespace brellix
