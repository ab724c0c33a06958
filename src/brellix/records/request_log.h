#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "relay_defaults.h"
#include "usage.h"

namespace brellix {

/// One try at an upstream, on a relay with several.
struct AttemptRecord {
  std::string upstream;
  std::string model;
  /// The status it answered with; 0 when none came, and `failure` says what happened instead.
  long status = 0;
  std::string failure;
  /// Why it moved the request on, when it did: "rate limit", "quota"...
  std::string reason;
  int64_t ms = 0;
};

/// What one request line of the log says.
struct RequestRecord {
  std::string id;
  std::string method;
  /// The request target as sent, undecoded.
  std::string path;
  /// Codex's `session-id` header, for telling sessions apart in a shared relay's log.
  std::string session;
  /// On a relay with a keys file, the caller's name from it ("-" when no key matched); else empty.
  std::string user;
  std::string model;
  int status = 0;
  long upstream_status = 0;
  int64_t duration_ms = 0;
  std::optional<Usage> usage;
  /// From the request's start to the first output the upstream produced; -1 when none came.
  int64_t first_token_ms = -1;
  /// "completed", "incomplete", "failed", "rejected", "client closed"...
  std::string outcome;
  std::string error_code;
  std::string message;
  /// Tool types the request offered that Chat has no equivalent for.
  std::vector<std::string> dropped_tools;
  /// The client's address: the connection's, or what a trusted proxy says in X-Forwarded-For.
  std::string client;
  /// On a relay with routes: the upstream that answered (or was tried last), the model the request
  /// asked for (`model` is the one that answered), every try, and why the request moved from its
  /// first upstream when it did. Empty on a relay with one upstream.
  std::string upstream;
  std::string requested_model;
  std::vector<AttemptRecord> attempts;
  std::string fallback_reason;
};

/// The log line, without the time stamp. Every value from outside is escaped, so that no request
/// or upstream can end the line or forge a field.
std::string format_record(const RequestRecord& record);

/// `text` with every occurrence of each secret replaced, so that an upstream echoing a key does
/// not put it in the log or in front of the user.
std::string redact(std::string text, const std::vector<std::string>& secrets);

/// Writes one time-stamped line to the log (standard output unless `open_record_files` named a
/// file) and flushes it; safe from any thread.
void log_line(std::string_view line);

/// The files a relay keeps its records in, and what every usage record says of the relay itself.
struct RecordFiles {
  /// Empty: the log stays on standard output and is never rotated.
  std::string log;
  /// Empty: no usage records.
  std::string usage;
  uint64_t rotate_bytes = relay_defaults::rotate_bytes;
  uint16_t port = 0;
  std::string upstream_host;
};

/// Sends the log, standard error with it, to `files.log` and opens the usage file, both appended
/// to; called once, before the first request. Fails when a file cannot be opened.
varnel::Result<> open_record_files(const RecordFiles& files);

/// One usage record, a JSON line without its newline: time, port, host, user (when known), model,
/// session, status, outcome and, when the upstream reported them all within range, tokens_in,
/// cached, tokens_out and reasoning; on a relay with routes, requested_model, served_model, upstream
/// and attempts. "time" comes first, so that a reader can skip old lines without
/// parsing them. Texts are cut so that the line stays under `relay_defaults::max_usage_record_bytes`.
std::string format_usage(const RequestRecord& record, std::string_view time, uint16_t port, std::string_view host);

/// Logs a finished request: its log line and, for a request to the Responses endpoint, its usage
/// record, each with `secrets` redacted. The two carry the same time stamp.
void log_request(const RequestRecord& record, const std::vector<std::string>& secrets);

/// "2026-12-17T09:39:27.123Z"
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace brellix
