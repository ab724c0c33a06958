/*
 * Turns one failed attempt at an upstream into a verdict: ask again, move on, go to the
 * long-context upstream or stop. Failures without a status are settled by kind alone. For an error
 * status the checks run from the narrowest meaning to the widest, and the first match wins, so
 * their order is part of the behaviour. Nothing is kept between calls: the caller says whether the
 * second try is used up.
 */
#include "next_upstream.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "text.h"
#include "upstream_failure.h"

namespace brellix {

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A Retry-After this long or shorter is waited out on the same upstream, once; a longer one moves
// the request at once.
constexpr auto longest_wait = 20s;
constexpr auto default_cooling = 30s;
// An empty balance does not come back within a request's lifetime, nor within a session's.
constexpr auto quota_cooling = std::chrono::hours(1);

// Retry-After in whole seconds; its HTTP-date form counts as absent.
std::optional<milliseconds> retry_after_of(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Digits must fill the whole text: "12s", "-1" and a number too large for unsigned all count as
  // absent.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Capped at a day, so "90000" gives 86400 s; LL keeps the product out of 32-bit arithmetic.
  return milliseconds(std::min(seconds, 86400u) * 1000LL);
}

// The words must be lower case, as the body already is, or they never match.
bool says(std::string_view lower_body, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return lower_body.find(word) != std::string_view::npos; });
}

}  // namespace

Verdict judge(const AttemptFailure& failure, bool asked_again) {
  using Next = Verdict::Next;
  // The cooling is set in both verdicts, but the waits only when the same upstream is asked again.
  auto again_or_move = [&](milliseconds wait, milliseconds jitter, milliseconds cooling, std::string reason) {
    return asked_again ? Verdict{Next::Move, 0ms, 0ms, cooling, std::move(reason)}
                       : Verdict{Next::Again, wait, jitter, cooling, std::move(reason)};
  };
  switch (failure.kind) {
    case AttemptFailure::Kind::Gone: return Verdict{.next = Next::Stop, .reason = "client gone"};
    case AttemptFailure::Kind::Transport: return again_or_move(500ms, 0ms, default_cooling, "connect failed");
    case AttemptFailure::Kind::Cut: return again_or_move(500ms, 0ms, default_cooling, "stream cut");
    case AttemptFailure::Kind::NoFirstToken:
      return Verdict{.next = Next::Move, .cooling = default_cooling, .reason = "no first token"};
    case AttemptFailure::Kind::Status: break;
  }
  const long status = failure.status;
  const std::string lower = varnel::ascii_lowercase(failure.body);
  // Must come before the 429 branch, which could otherwise wait and ask an account with no balance
  // again.
  if (status == 402 || ((status == 429 || status == 403 || status == 400) &&
                        says(lower, {"insufficient_quota", "insufficient balance", "insufficient_balance",
                                     "insufficient credits", "exceeded your current quota", "credit balance"}))) {
    return Verdict{.next = Next::Move, .cooling = quota_cooling, .reason = "quota"};
  }
  if (status == 500 || status == 502 || status == 503 || status == 504 || status == 529 ||
      (status >= 400 && says(lower, {"overloaded"}))) {
    return again_or_move(500ms, 1500ms, default_cooling, status >= 500 ? "" : "overloaded");
  }
  if (status == 429) {
    std::optional<milliseconds> wait = retry_after_of(failure.retry_after);
    // "10" waits 10 s and cools for 10 s; "0" asks again at once but still cools for 1 s.
    if (wait && *wait <= longest_wait) return again_or_move(*wait, 0ms, std::max<milliseconds>(*wait, 1s), "rate limit");
    // "60" moves at once and cools for 60 s; without a readable header the cooling is 30 s.
    return Verdict{.next = Next::Move, .cooling = wait.value_or(default_cooling), .reason = "rate limit"};
  }
  if (failure_for_status(status, failure.body, failure.retry_after).code == "context_length_exceeded") {
    return Verdict{.next = Next::LongContext, .reason = "context length"};
  }
  return Verdict{.next = Next::Stop};
}

std::chrono::milliseconds first_token_limit(bool loopback) { return loopback ? 600s : 120s; }

}  // namespace brellix
