/*
 * Compares the keys file's stamp with the last one seen at a fixed interval, on a thread of its
 * own, and calls the reload callback when they differ. `mutex_` guards `seen_` and `stopping_`,
 * and `stop` wakes the wait early.
 */
#include "keys_watch.h"

namespace brellix {

namespace {

bool same(const std::optional<varnel::platform::FileStamp>& a, const std::optional<varnel::platform::FileStamp>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->size == b->size && a->inode == b->inode && a->modified == b->modified && a->changed == b->changed;
}

}  // namespace

KeysWatch::KeysWatch(std::string path, Reload reload, std::chrono::milliseconds every)
    : path_(std::move(path)), reload_(std::move(reload)), every_(every), seen_(varnel::platform::file_stamp(path_)) {}

KeysWatch::~KeysWatch() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void KeysWatch::start() {
  thread_ = std::thread([this] { run(); });
}

void KeysWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void KeysWatch::reload_now(std::string_view why) {
  {
    std::lock_guard lock(mutex_);
    // Stamped before the read, so a write that lands during the reload still shows as a change at
    // the next check.
    seen_ = varnel::platform::file_stamp(path_);
  }
  reload_(why);
}

void KeysWatch::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, every_, [this] { return stopping_; })) {
    auto now = varnel::platform::file_stamp(path_);
    // A file that is gone for a moment (an editor's save, a Secret's swap) is read once it is back.
    if (!now || same(now, seen_)) continue;
    seen_ = now;
    // Unlocked so that a slow reload does not hold up `stop` or `reload_now`.
    lock.unlock();
    reload_("keys file changed");
    lock.lock();
  }
}

}  // namespace brellix
