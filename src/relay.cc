#include "relay.h"

#include "files.h"
#include "text.h"

namespace varnel {

Result<std::filesystem::path> state_dir() {
  std::filesystem::path dir;
  if (auto configured = get_env("VARNEL_STATE_DIR")) {
    dir = *configured;
  } else if (auto home = home_dir()) {
    dir = *home / ".local" / "state" / "varnel";
  } else {
    return fail("cannot resolve home directory");
  }
  if (auto created = create_dirs(dir); !created) {
    return std::unexpected(std::move(created.error()).context(fmt::format("creating state dir {}", dir.string())));
  }
  return dir;
}

}  // namespace varnel
