#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "files.h"
#include "provider.h"
#include "state_dir.h"

namespace varnel {

/// Takes the port's exclusive lock, waiting as long as it takes; held until the handle closes.
Result<Fd> lock_port(uint16_t port);

/// The pid recorded in a pid file; absent for anything unreadable or malformed.
std::optional<uint32_t> read_pid(const std::filesystem::path& path);

/// One upstream of a relay that serves several, as its metadata names it; empty texts for what the
/// routes file leaves out.
struct RelayUpstream {
  std::string name;
  std::string url;
  std::string key_env;
  std::string model;
  std::string role;

  bool operator==(const RelayUpstream&) const = default;
};

/// What a managed relay was started for.
struct RelayMetadata {
  std::optional<uint32_t> pid;
  uint16_t port = 0;
  std::string upstream;
  std::string api_key_env;
  /// Its upstreams, the launched provider first, when it serves several; empty otherwise.
  std::vector<RelayUpstream> upstreams;
  std::optional<double> long_context_at;
  /// Tells whether the keys it was started with are those of the environment now, without holding
  /// anything a key could be read back from.
  std::optional<std::string> key_fingerprint;
};

/// Whether two relays serve the same upstreams, with the same share and the same keys.
bool same_routes(const RelayMetadata& a, const RelayMetadata& b);

/// The port's metadata; absent when the file's status cannot be had.
Result<std::optional<RelayMetadata>> read_metadata(uint16_t port);
/// Parses a metadata document: any JSON object with the required members, no member twice.
Result<RelayMetadata> parse_metadata(std::string_view text);
/// The six-line pretty JSON layout of a metadata file.
std::string format_metadata(const RelayMetadata& metadata);
Result<> write_metadata(const RelayMetadata& metadata);

/// What a relay port holds, read from its state files and the port itself. Every command that acts
/// on a port (the launch, `relay status` and `stop`, a profile's restart, the doctor) takes this one
/// reading and decides from it.
struct RelayPortState {
  enum class Kind {
    Free,          ///< nothing listens and nothing is recorded
    Running,       ///< a relay varnel recorded listens
    External,      ///< something listens that varnel did not record
    OtherUser,     ///< the listener belongs to another account
    Stale,         ///< recorded, but the port is quiet and the recorded process is gone
    Starting,      ///< recorded, the port is quiet and the start is in doubt: no pid yet, or its process lives
    Inconsistent,  ///< the pid file and the metadata name different processes
    Unreadable,    ///< the metadata file cannot be read or parsed
  };
  Kind kind = Kind::Free;
  uint16_t port = 0;
  bool listening = false;
  /// The pid of the pid file, and the metadata, as found.
  std::optional<uint32_t> recorded_pid;
  std::optional<RelayMetadata> metadata;
  /// Why the metadata could not be had, for `Unreadable`.
  std::optional<Error> metadata_error;
  /// Whether `pid()` is still the process the pid file recorded.
  bool recorded_alive = false;
  std::optional<uid_t> listener_owner;
  std::optional<std::chrono::system_clock::time_point> started_at;

  /// The recorded relay's pid: the pid file's, else the metadata's.
  std::optional<uint32_t> pid() const;
  /// Whether the recorded relay was started for this upstream and key variable; true when none is.
  bool serves(const ProviderProfile& provider) const;
  /// "running managed pid=… port=…", "stale pid=… port=…", "running external port=…" or "not running port=…".
  std::string summary() const;
  /// One JSON object: state, port, pid, upstream, api_key_env, started_at (null where unknown), and
  /// for a relay of several upstreams, those.
  std::string to_json() const;
};

std::string_view to_string(RelayPortState::Kind kind);

/// Reads the port's state; a state directory that cannot be had reads as nothing recorded. Callers
/// that act on the state hold the port's lock while they read it.
RelayPortState read_relay_port(uint16_t port);

/// Whether `pid` is still the process the pid file recorded: alive, and started no later than the
/// file was written. A pid that fails this has been reused by some other process, or names none.
bool is_recorded_relay(uint32_t pid, const std::filesystem::path& pid_path);

/// One line describing the port: running managed, stale, running external or not running.
std::string relay_status(uint16_t port);
/// The port's state as one JSON object.
std::string relay_status_json(uint16_t port);

}  // namespace varnel
