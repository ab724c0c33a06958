#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "keys_table.h"

namespace brellix {

using varnel::Result;

/// The token of an `Authorization: Bearer TOKEN` value, in any letter case of the scheme; empty
/// for anything else.
std::string bearer_token(std::string_view authorization);

/// How a relay tells who may call, decided once from its settings.
enum class Gate {
  /// Anyone may call, and the caller's own key goes upstream.
  Anyone,
  /// Callers present the relay's upstream key (BRELLIX_API_KEY).
  RelayKey,
  /// Callers present the relay token (BRELLIX_CALLER_TOKEN), which never goes upstream.
  RelayToken,
  /// Each caller presents a key of their own from the keys file: a team relay.
  Keys,
};

/// What decides a relay's gate, and the secrets it holds.
struct CallerRules {
  /// One line per caller; when set, it alone says who may call.
  std::string keys_file;
  /// The upstream key.
  std::string api_key;
  std::string caller_token;
  /// A keys file that names no callers is taken (a team relay that starts with nobody), rather
  /// than refused.
  bool allow_empty_keys = false;
  /// Streams a caller of a keys file may have open at once unless their line says otherwise; 0 for
  /// no limit.
  uint32_t streams_per_caller = 0;

  Gate gate() const;
};

/// What a request's Authorization header makes of its sender: read once per request, when its
/// head arrives, and kept with it to the end.
struct Caller {
  bool admitted = false;
  /// With a keys file, the caller's name ("-" when no key matched); empty without one.
  std::string user;
  /// Requests a minute the caller may make; 0 for no limit.
  uint32_t rpm = 0;
  /// Streams the caller may have open at once; 0 for no limit.
  uint32_t streams = 0;
  /// Tokens the caller may spend a minute, a day and a month.
  TokenLimits tokens;
  bool admin = false;
  /// What no log line or message may show: the relay's own secrets, and the caller's token when
  /// it is a key (the relay would forward it, or it matched a caller). A wrong token sent to a
  /// keyed relay may be any word, and redacting it could blank the line's own text.
  std::vector<std::string> secrets;
  /// The caller's own key, on a relay that forwards it upstream; empty on any other.
  std::string forwarded_key;
};

/// Who may call a relay and as whom: the callers of its keys file, each with a key of their own;
/// else the one relay token (BRELLIX_CALLER_TOKEN) or key (BRELLIX_API_KEY); else anyone, whose
/// key goes upstream.
class Callers {
 public:
  using Caller = brellix::Caller;

  explicit Callers(CallerRules rules);

  /// Reads the keys file, when the rules name one. On failure the table in force (none, at
  /// start) stays; returns how many callers the new table holds. A file that names no callers is
  /// a failure of kind `Empty`, unless the rules allow it: an emptied file is more often a mistake
  /// than the wish to lock everyone out.
  Result<size_t> load_keys();

  Gate gate() const { return gate_; }

  /// One request's caller; a SHA-256 and a look-up in the keys table on a team relay.
  Caller identify(std::string_view authorization) const;

  /// `identify(authorization).secrets`.
  std::vector<std::string> secrets(std::string_view authorization) const;

  /// What the upstream is sent as its bearer token. The relay's own token and the callers' keys
  /// prove the caller to this relay alone; the upstream never sees them.
  std::string upstream_bearer(std::string_view authorization) const;

  /// The token limits of the caller named `name` in the keys file now; none for anyone else.
  TokenLimits tokens_of(std::string_view name) const;

  /// The callers' names, in the keys file's order; none without one.
  std::vector<std::string> names() const;

  /// The name a request carries before its key is looked at: "-" with a keys file, else empty.
  std::string_view unknown_user() const { return gate_ == Gate::Keys ? "-" : ""; }

 private:
  std::shared_ptr<const KeysTable> table() const;

  const CallerRules rules_;
  const Gate gate_;
  // Null without a keys file. A reload swaps the pointer; requests in flight keep the table they
  // started with.
  mutable std::mutex mutex_;
  std::shared_ptr<const KeysTable> keys_;
};

}  // namespace brellix
