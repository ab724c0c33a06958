#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "error.h"
#include "files.h"

// What one operating system alone provides; each system has its own source file.
namespace varnel::platform {

/// A program Codex's sandbox runs commands under, and the package that brings it.
struct SandboxHelper {
  std::string_view program;
  std::string_view package;
};

/// The helper Codex's sandbox needs on this system; none where the system has its own.
std::optional<SandboxHelper> sandbox_helper();

/// The path of the running executable.
Result<std::filesystem::path> executable_path();

/// The per-user configuration directory: ~/Library/Application Support on macOS,
/// $XDG_CONFIG_HOME (when absolute) or ~/.config elsewhere.
std::optional<std::filesystem::path> user_config_dir();

/// The uid owning the socket listening on 127.0.0.1:`port`, where the system tells.
std::optional<uid_t> loopback_listener_owner(uint16_t port);

/// When the process `pid` started; absent when there is no such process, it has ended (a zombie
/// included) or the system does not tell.
std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid);

/// What stat(2) tells of a file that shows it was written or replaced; the times since the epoch.
struct FileStamp {
  uint64_t size = 0;
  uint64_t inode = 0;
  std::chrono::nanoseconds modified{0};
  std::chrono::nanoseconds changed{0};
};

/// The stamp of the file at `path`; absent when its status cannot be had.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// When the file at `path` was last written; absent when its status cannot be had.
inline std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& path) {
  auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(stamp->modified));
}

/// A pipe whose two ends are close-on-exec from the start (read end first).
Result<std::pair<Fd, Fd>> open_pipe();

/// A socket that is close-on-exec from the start.
Fd open_socket(int domain, int type, int protocol);

/// The next connection waiting on `listener`, non-blocking and close-on-exec, and with TCP_NODELAY
/// when the listener has it; -1 with errno set as accept(2) sets it. Where the system can, in one
/// call rather than four.
int accept_connection(int listener);

/// Makes a spawn pass on no descriptor but the standard streams: those set up by `actions` and those
/// of `inherited` (standard streams passed on unchanged). Gives the spawn flags this needs.
Result<short> keep_only_standard_streams(posix_spawn_file_actions_t* actions, std::span<const int> inherited);

}  // namespace varnel::platform
