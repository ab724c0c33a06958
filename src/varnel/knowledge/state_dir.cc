/*
 * Locates the state directory and builds the paths of the per-port relay files and the shared
 * token inside it. The file helpers go through state_dir(), which creates and checks the directory
 * on each call, so merely asking for a path touches the disk and can fail. relay_token() lets
 * concurrent processes settle on one token there, and caller_token_for() decides whether a
 * provider's relay demands it.
 */
#include "state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "files.h"
#include "platform.h"
#include "text.h"
#include "usage.h"

namespace varnel {

namespace {

// The error is dropped because callers only clear a temporary file, and their own result or error
// is what matters.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<std::filesystem::path> state_dir_path() {
  if (auto configured = get_env("VARNEL_STATE_DIR")) return std::filesystem::path(*configured);
  if (auto home = home_dir()) return *home / ".local" / "state" / "varnel";
  return std::nullopt;
}

Result<std::filesystem::path> state_dir() {
  auto path = state_dir_path();
  if (!path) return fail("cannot resolve home directory");
  std::filesystem::path dir = std::move(*path);
  // The relay's log and the catalogs are the user's business alone.
  if (auto created = create_dirs(dir, 0700); !created) {
    return std::unexpected(std::move(created.error()).context(fmt::format("creating state dir {}", display(dir.string()))));
  }
  // Whoever else may write here could plant a link or a FIFO where the token or a log is opened.
  // An empty value names the current directory, as the files resolve against it.
  if (auto private_dir = check_private_dir(dir.empty() ? std::filesystem::path(".") : dir); !private_dir) {
    return std::unexpected(std::move(private_dir.error()).context("checking the state directory"));
  }
  return dir;
}

Result<std::filesystem::path> port_file(uint16_t port, std::string_view extension) {
  auto dir = state_dir();
  if (!dir) return propagate(dir);
  // Port 8080 with "routes.toml" gives "brellix-8080.routes.toml".
  return *dir / fmt::format("brellix-{}.{}", port, extension);
}

Result<std::filesystem::path> pid_file(uint16_t port) { return port_file(port, "pid"); }
Result<std::filesystem::path> metadata_file(uint16_t port) { return port_file(port, "json"); }
Result<std::filesystem::path> log_file(uint16_t port) { return port_file(port, "log"); }
Result<std::filesystem::path> routes_file(uint16_t port) { return port_file(port, "routes.toml"); }
Result<std::filesystem::path> usage_file(uint16_t port) {
  auto dir = state_dir();
  if (!dir) return propagate(dir);
  // The name comes from usage_file_in() so that it matches what the scans for record files look
  // for.
  return usage_file_in(*dir, port);
}

Result<std::string> relay_token() {
  auto dir = state_dir();
  if (!dir) return propagate(dir);
  const std::filesystem::path path = *dir / "relay-token";
  // Exactly the form generated below; a short, long or uppercase text counts as damaged.
  auto is_token = [](std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  auto current = read_private_file(path);
  if (current && is_token(*current)) return std::move(*current);

  std::random_device source;
  std::string token;
  // Each 32-bit draw is zero-padded to eight digits, 0x1f becoming "0000001f", so eight draws give
  // the 64 characters is_token() requires.
  for (int i = 0; i < 8; ++i) token += fmt::format("{:08x}", static_cast<uint32_t>(source()));
  auto context = [&](Error error) { return std::unexpected(std::move(error).context(fmt::format("writing relay token {}", display(path.string())))); };
  struct stat existing;
  // lstat() sees a dangling link as an existing entry. An error other than ENOENT also comes here,
  // as it does not prove the name is free.
  if (::lstat(path.c_str(), &existing) == 0 || errno != ENOENT) {
    // A damaged file: replaced whole.
    if (auto written = replace_private_file(path, token, 0600); !written) return context(std::move(written.error()));
    return token;
  }
  // Linked into place complete, so that a concurrent first launch reads either no file or this one.
  std::filesystem::path temporary = path;
  // The process id keeps concurrent launches off each other's temporary file, and the shared
  // directory keeps link() within one filesystem.
  temporary += fmt::format(".{}", ::getpid());
  {
    auto fd = open_private_file(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return context(std::move(fd.error()));
    if (auto written = write_all(fd->get(), token); !written) {
      remove_quietly(temporary);
      return context(std::move(written.error()));
    }
  }
  // link() fails with EEXIST where a rename would overwrite, so the first launch's token stays in
  // force.
  int linked = ::link(temporary.c_str(), path.c_str());
  // Saved at once, since removing the temporary file may change errno.
  int link_error = errno;
  remove_quietly(temporary);
  if (linked == 0) return token;
  if (link_error != EEXIST) return context(Error::from_errno(link_error));
  // Another launch won the race, so its token is returned and the one made here is discarded.
  auto theirs = read_private_file(path);
  if (theirs && is_token(*theirs)) return std::move(*theirs);
  return fail("relay token {} was made by another launch but cannot be read; remove it and retry", display(path.string()));
}

// An empty optional is a success meaning that no caller token applies; a token that cannot be read
// or made is an error.
Result<std::optional<std::string>> caller_token_for(const ProviderProfile& provider) {
  if (provider.key_required || !provider.needs_relay()) return std::nullopt;
  if (auto key = provider.api_key_value(); key && !key->empty()) return std::nullopt;
  auto token = relay_token();
  if (!token) return propagate(token);
  return std::optional<std::string>(std::move(*token));
}

}  // namespace varnel
