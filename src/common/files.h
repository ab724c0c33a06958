#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace varnel {

/// An open file descriptor, closed when the owner goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// Opens `path` close-on-exec; `flags` as for open(2), new files get `mode` before the umask.
Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

/// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

/// Creates or truncates `path` and writes `data` in place.
Result<> write_file(const std::filesystem::path& path, std::string_view data);

/// Replaces the file at `path` by `data` all at once: a temporary file beside the target (beside the
/// link's target when `path` is a symbolic link), flushed to disk, renamed over it. A failure leaves
/// the old file whole and no temporary file behind. The new file gets the permission bits `mode`, or
/// without it those of the file it replaces.
Result<> replace_file(const std::filesystem::path& path, std::string_view data,
                      std::optional<unsigned> mode = std::nullopt);

/// Checks that `dir` is a directory of this process's user that no group or other user may write
/// to, the only kind a program may keep tokens and logs in: anyone else who can write there can
/// plant a symbolic link or a FIFO under a name the program opens. The error says what is wrong
/// and how to set it right.
Result<> check_private_dir(const std::filesystem::path& dir);

/// Opens a file of a private directory: never through a symbolic link at `path` (an error naming
/// it), never anything but a regular file (a FIFO or device fails at once instead of blocking the
/// open), never a file of another user. A file that group or others may read or write is tightened
/// to `mode`. `flags` as for open(2); with O_TRUNC the file is emptied only once it passed those
/// checks. New files get `mode`, 0600 unless said.
Result<Fd> open_private_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

/// The whole content of a private file, opened as `open_private_file` does.
Result<std::string> read_private_file(const std::filesystem::path& path);

/// Replaces a private file all at once, as `replace_file` does, but refuses a symbolic link at
/// `path` rather than writing beside its target.
Result<> replace_private_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

/// Creates `dir` and its missing parents; an existing directory is fine. Parents get 0777 before the
/// umask, `dir` itself `mode` before the umask.
Result<> create_dirs(const std::filesystem::path& dir, mode_t mode = 0777);

/// Writes all of `data` to `fd`, resuming after short writes and interrupts.
Result<> write_all(int fd, std::string_view data);

/// HOME when set and non-empty, else the home directory of the user's account entry.
std::optional<std::filesystem::path> home_dir();

/// The value of an environment variable, when set.
std::optional<std::string> get_env(const char* name);

}  // namespace varnel
