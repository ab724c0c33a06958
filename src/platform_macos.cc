#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "files.h"
#include "platform.h"

namespace varnel::platform {

Result<std::filesystem::path> executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fail("cannot determine executable path");
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer.data(), ec);
  if (ec) return std::filesystem::path(buffer.data());
  return resolved;
}

std::optional<std::filesystem::path> user_config_dir() {
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
}

std::optional<uid_t> loopback_listener_owner(uint16_t) {
  // macOS exposes socket owners only through privileged interfaces.
  return std::nullopt;
}

}  // namespace varnel::platform
