#include "context_estimate.h"

#include <algorithm>

namespace brellix {

namespace {

// Sessions seen lately, at most; past it the table starts anew, which costs each session one guess
// at the starting ratio.
constexpr size_t max_sessions = 10000;

}  // namespace

uint64_t ContextEstimate::estimate(std::string_view session, uint64_t bytes) const {
  double per_token = new_session_bytes_per_token;
  {
    std::lock_guard lock(mutex_);
    if (auto found = sessions_.find(std::string(session)); found != sessions_.end()) per_token = found->second.bytes_per_token;
  }
  return static_cast<uint64_t>(static_cast<double>(bytes) / per_token);
}

bool ContextEstimate::goes_long(std::string_view session, uint64_t bytes, uint64_t output_reserve) const {
  Session known;
  {
    std::lock_guard lock(mutex_);
    if (auto found = sessions_.find(std::string(session)); found != sessions_.end()) known = found->second;
  }
  if (known.on_long_context) return true;
  double tokens = static_cast<double>(bytes) / known.bytes_per_token + static_cast<double>(output_reserve);
  return tokens > share_ * window_;
}

void ContextEstimate::learn(std::string_view session, uint64_t bytes, uint64_t input_tokens, bool long_context) {
  if (session.empty() || input_tokens == 0) return;
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= max_sessions && !sessions_.contains(std::string(session))) sessions_.clear();
  Session& known = sessions_[std::string(session)];
  // Bounded, so that a report that cannot be right (a cached prefix counted apart, say) does not
  // throw the next guess far off.
  known.bytes_per_token = std::clamp(static_cast<double>(bytes) / static_cast<double>(input_tokens), 1.0, 8.0);
  // A session moved for its size stays where its whole history fits, until it has been compacted
  // well below the primary's window.
  if (long_context) known.on_long_context = static_cast<double>(input_tokens) >= return_share * window_;
}

}  // namespace brellix
