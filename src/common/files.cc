#include "files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "text.h"

namespace varnel {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return Fd(fd);
}

namespace {

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return propagate(fd);
  return read_all(fd->get());
}

Result<> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> write_file(const std::filesystem::path& path, std::string_view data) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return propagate(fd);
  if (auto written = write_all(fd->get(), data); !written) return written;
  if (::close(fd->release()) != 0) return fail_errno(errno);
  return {};
}

namespace {

std::unexpected<Error> symlink_refused(const std::filesystem::path& path) {
  return fail("{} is a symbolic link, which is not followed here", display(path.string()));
}

Result<> replace_at(const std::filesystem::path& target, std::string_view data, std::optional<unsigned> mode) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path temp;
  Fd fd;
  std::random_device seed;
  while (!fd) {
    temp = dir / fmt::format(".{}.{:08x}.tmp", target.filename().string(), seed());
    int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? static_cast<mode_t>(*mode) : 0666);
    if (raw >= 0) {
      fd = Fd(raw);
    } else if (errno != EEXIST && errno != EINTR) {
      return fail_errno(errno);
    }
  }

  auto finish = [&]() -> Result<> {
    struct stat existing;
    if (mode) {
      if (::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return fail_errno(errno);
    } else if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
      return fail_errno(errno);
    }
    if (auto written = write_all(fd.get(), data); !written) return written;
    if (::fsync(fd.get()) != 0) return fail_errno(errno);
    if (::close(fd.release()) != 0) return fail_errno(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail_errno(errno);
    return {};
  };
  auto done = finish();
  if (!done) {
    fd = Fd();
    ::unlink(temp.c_str());
  }
  return done;
}

std::string who_may_write(mode_t mode) {
  bool group = (mode & S_IWGRP) != 0;
  bool others = (mode & S_IWOTH) != 0;
  return group && others ? "its group and other users" : group ? "its group" : "other users";
}

}  // namespace

Result<> replace_private_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return symlink_refused(path);
  return replace_at(path, data, mode);
}

Result<> replace_file(const std::filesystem::path& path, std::string_view data, std::optional<unsigned> mode) {
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved;
  }
  return replace_at(target, data, mode);
}

Result<> check_private_dir(const std::filesystem::path& dir) {
  const std::string shown = display(dir.string());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Error::from_errno(errno).context(fmt::format("checking {}", shown)));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a directory", shown);
  if (st.st_uid != ::geteuid()) {
    return fail("{} belongs to another user (uid {}); use a directory of your own", shown, st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("{} is writable by {} (mode {:04o}); make it private with `chmod go-w {}`", shown,
                who_may_write(st.st_mode), st.st_mode & 07777, shown);
  }
  return {};
}

Result<Fd> open_private_file(const std::filesystem::path& path, int flags, mode_t mode) {
  const std::string shown = display(path.string());
  // Not blocking in the open: a FIFO waits there for its other end, for ever.
  int raw;
  do {
    raw = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    int code = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return symlink_refused(path);
      if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", shown);
    }
    return std::unexpected(Error::from_errno(code).context(fmt::format("opening {}", shown)));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno).context(fmt::format("opening {}", shown)));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", shown);
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user (uid {})", shown, st.st_uid);
  if ((st.st_mode & 077 & ~mode) != 0 && ::fchmod(fd.get(), (st.st_mode & 07777) & (mode | 0700)) != 0) {
    return std::unexpected(Error::from_errno(errno).context(fmt::format("making {} private", shown)));
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(Error::from_errno(errno).context(fmt::format("emptying {}", shown)));
  }
  return fd;
}

Result<std::string> read_private_file(const std::filesystem::path& path) {
  auto fd = open_private_file(path, O_RDONLY);
  if (!fd) return propagate(fd);
  auto text = read_all(fd->get());
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", display(path.string()))));
  return text;
}

Result<> create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // "a/b/" names the same directory as "a/b"; its parent is "a".
  std::filesystem::path leaf = dir.filename().empty() ? dir.parent_path() : dir;
  if (leaf.has_parent_path()) {
    std::filesystem::create_directories(leaf.parent_path(), ec);
    if (ec) return fail_errno(ec.value());
  }
  if (::mkdir(leaf.c_str(), mode) != 0) {
    int code = errno;
    if (code == EEXIST) {
      // Made meanwhile by another process; anything but a directory is in the way.
      if (std::filesystem::is_directory(leaf, ec)) return {};
      code = ENOTDIR;
    }
    return fail_errno(code);
  }
  return {};
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> get_env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace varnel
