#include "stream_slots.h"

namespace brellix {

StreamSlots::Slot StreamSlots::take(std::string_view user, uint32_t cap) {
  // Without a cap nothing is counted: a handle that owns nothing, with no allocation and no lock.
  if (cap == 0) return Slot(Slot(), static_cast<const void*>(this));
  std::string name(user);
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(user);
    if (it == open_.end()) it = open_.emplace(name, 0).first;
    if (cap != 0 && it->second >= cap) return nullptr;
    ++it->second;
  }
  // The slot's only content is its release; the relay outlives every request that holds one.
  return Slot(static_cast<const void*>(this), [this, name = std::move(name)](const void*) { give_back(name); });
}

uint32_t StreamSlots::open(std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(user);
  return it == open_.end() ? 0 : it->second;
}

void StreamSlots::give_back(const std::string& user) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(user);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace brellix
