#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brellix {

/// The relay's defaults, which its command line can change.
namespace relay_defaults {
/// The TCP port on 127.0.0.1 that varnel starts the relay on and points Codex at.
inline constexpr uint16_t port = 4444;
inline constexpr std::chrono::milliseconds keepalive{15000};
/// Codex's own stream idle limit.
inline constexpr std::chrono::milliseconds upstream_idle{300000};
inline constexpr std::chrono::milliseconds header_timeout{10000};
inline constexpr uint64_t max_body_bytes = 64ull * 1024 * 1024;
/// Streams at once: a thread and an upstream connection each; a workstation's sessions use a few.
inline constexpr size_t max_streams = 256;
/// Model-list calls answered at once, apart from the streams: each holds a thread for at most the
/// list's fetch timeout.
inline constexpr size_t max_model_lists = 8;
/// Connections at once, idle keep-alive ones included: one poll() set's worth.
inline constexpr size_t max_connections = 1024;
/// Past this size the log and the usage records move aside to NAME.1 and a new file starts.
inline constexpr uint64_t rotate_bytes = 16ull * 1024 * 1024;
/// Rotated files kept (NAME.1 newest ... NAME.N oldest); the next rotation drops the oldest.
inline constexpr int kept_rotations = 8;
/// The longest usage record a relay writes and a reader takes: a longer line is no record.
inline constexpr size_t max_usage_record_bytes = 64 * 1024;
}  // namespace relay_defaults

}  // namespace brellix
