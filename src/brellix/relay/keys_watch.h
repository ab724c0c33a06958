#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform.h"

namespace brellix {

/// Reads a team relay's keys file again when it changes, as well as when told to (SIGHUP): a relay
/// in a container has nobody to send it a signal, and a removed person must lose their key all the
/// same. A change is a new size, inode or time, checked every few seconds; a Kubernetes Secret's
/// swap of its symbolic link shows as a new inode.
class KeysWatch {
 public:
  /// Reads the file again and logs how that went, `why` saying what asked.
  using Reload = std::function<void(std::string_view why)>;

  KeysWatch(std::string path, Reload reload, std::chrono::milliseconds every = std::chrono::seconds(2));
  ~KeysWatch();
  KeysWatch(const KeysWatch&) = delete;
  KeysWatch& operator=(const KeysWatch&) = delete;

  /// Watches on a thread of its own until `stop` or the end.
  void start();
  void stop();
  /// Reads the file now; the watch takes the file as it is now as the one read.
  void reload_now(std::string_view why);

 private:
  void run();

  const std::string path_;
  const Reload reload_;
  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  /// The file as last read; guarded by `mutex_`.
  std::optional<varnel::platform::FileStamp> seen_;
  std::thread thread_;
};

}  // namespace brellix
