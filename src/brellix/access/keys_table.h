#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace brellix {

using varnel::Result;

/// Tokens (input plus output, as the upstream reports them) a caller may spend; 0 for no limit.
struct TokenLimits {
  /// In a minute; past it, 429 until the minute ends.
  uint64_t tpm = 0;
  /// In a UTC day, and in a UTC month; past either, the caller's requests fail until it ends.
  uint64_t day = 0;
  uint64_t month = 0;

  bool any() const { return tpm != 0 || day != 0 || month != 0; }
};

/// One caller of a team relay, as a line of the keys file names them.
struct KeyEntry {
  std::string name;
  /// SHA-256 of the key; the key itself is never kept.
  std::array<unsigned char, 32> hash{};
  bool admin = false;
  /// Requests a minute this caller may make; 0 for no limit.
  uint32_t rpm = 0;
  /// Streams this caller may have open at once; 0 for the relay's cap per caller.
  uint32_t streams = 0;
  TokenLimits tokens;
};

/// Who may call a team relay: the keys file, one line per caller, `NAME sha256:HEX [admin]
/// [rpm=N] [streams=N] [tpm=N] [tokens_day=N] [tokens_month=N]`, with `#` starting a comment. A name is 1 to 64 letters, digits, '.', '_',
/// '@' or '-'.
class KeysTable {
 public:
  /// Reads the lines of a keys file, in time linear in their number. An error names the line and
  /// what is wrong with it, never what the line holds: a key pasted there by mistake must not
  /// reach a log.
  static Result<KeysTable> parse(std::string_view text);
  /// Reads the keys file at `path`, which only its owner may write: whoever else can write it can
  /// give themselves a key.
  static Result<KeysTable> load(const std::string& path);

  /// The caller whose key this is, or null. Every entry is compared, in time that depends on the
  /// number of entries alone, so that the time taken tells nothing about which key came close.
  const KeyEntry* find(std::string_view key) const;
  const std::vector<KeyEntry>& entries() const { return entries_; }

 private:
  std::vector<KeyEntry> entries_;
};

/// SHA-256 of `text`.
std::array<unsigned char, 32> sha256(std::string_view text);

/// `sha256:` and the lower-case hex of the key's SHA-256: the second field of its line.
std::string key_hash_field(std::string_view key);

/// A new key: "brx-" and 64 hex digits from the system's random generator.
Result<std::string> make_key();

/// Whether `name` may name a caller: 1 to 64 letters, digits, '.', '_', '@' or '-'. It goes into
/// log lines, usage records and metric labels as it is.
bool valid_caller_name(std::string_view name);

/// Makes a key for `name`, appends its line to the keys file at `path` (created 0600 when
/// missing) and returns the key, which nothing else keeps.
Result<std::string> add_key(const std::string& path, std::string_view name, bool admin, uint32_t rpm,
                            uint32_t streams = 0, TokenLimits tokens = {});

}  // namespace brellix
