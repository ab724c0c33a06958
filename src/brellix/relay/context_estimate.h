#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brellix {

/// Guesses, without a tokenizer, whether a request outgrows the primary's window, and keeps a
/// session that did on the long-context upstream until it is small again. The guess is the
/// request's bytes over the bytes per token learnt from what the upstream last reported as the
/// session's input; a session it has not reported on yet starts at 2.5. From any thread.
class ContextEstimate {
 public:
  /// `share` of `window` tokens is where a request moves; it comes back below 0.6 of it.
  ContextEstimate(double share, uint32_t window) : share_(share), window_(window) {}

  /// The input tokens a request of `bytes` bytes is guessed to hold.
  uint64_t estimate(std::string_view session, uint64_t bytes) const;
  /// Whether a request of `bytes` bytes that may write `output_reserve` tokens goes to the
  /// long-context upstream.
  bool goes_long(std::string_view session, uint64_t bytes, uint64_t output_reserve) const;
  /// What the upstream reported for a request of `bytes` bytes of `session`; `long_context` says
  /// whether the long-context upstream served it.
  void learn(std::string_view session, uint64_t bytes, uint64_t input_tokens, bool long_context);

  static constexpr double new_session_bytes_per_token = 2.5;
  static constexpr double return_share = 0.6;

 private:
  struct Session {
    double bytes_per_token = new_session_bytes_per_token;
    bool on_long_context = false;
  };

  const double share_;
  const uint32_t window_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace brellix
