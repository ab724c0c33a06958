#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brellix {

/// How one attempt at an upstream failed, before anything of its answer reached the client.
struct AttemptFailure {
  enum class Kind {
    /// No answer: connect, TLS or DNS failure, or the connection reset before a status came.
    Transport,
    /// An error status, with the body and Retry-After it came with.
    Status,
    /// A 200 whose stream ended before its first output.
    Cut,
    /// No first output within the time a first token may take.
    NoFirstToken,
    /// The client went away, or the relay is stopping.
    Gone,
  };
  Kind kind = Kind::Transport;
  long status = 0;
  std::string_view body;
  std::string_view retry_after;
};

/// What to do after a failed attempt.
struct Verdict {
  enum class Next {
    /// Ask the same upstream once more, after `wait`.
    Again,
    /// Move on to the next upstream of the request's chain.
    Move,
    /// Move to the long-context upstream, and to no other.
    LongContext,
    /// Fail the request as a relay with one upstream would.
    Stop,
  };
  Next next = Next::Stop;
  /// Before asking again: the least wait, and how much a random share may add to it.
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds jitter{0};
  /// How long the upstream is passed over once a request leaves it for this failure.
  std::chrono::milliseconds cooling{0};
  /// For records, metrics and the log: "rate limit", "quota", "overloaded", "context length"...
  std::string reason;
};

/// The one place that decides whether a failure moves a request. `asked_again` says whether this
/// upstream already had its second try for this request, which it gets only once.
Verdict judge(const AttemptFailure& failure, bool asked_again);

/// How long a new upstream may take to send its first output before the request moves on.
std::chrono::milliseconds first_token_limit(bool loopback);

}  // namespace brellix
