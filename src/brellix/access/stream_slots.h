#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brellix {

/// Streams open at once per caller, so that one caller cannot take every stream a relay may run.
class StreamSlots {
 public:
  /// One caller's place among the open streams, given back when the last copy of it goes.
  using Slot = std::shared_ptr<const void>;

  /// A place for one more stream of `user`, or null when `cap` of theirs are open already; a `cap`
  /// of 0 has no limit, and its streams are not counted.
  Slot take(std::string_view user, uint32_t cap);

  /// Streams of `user` open now.
  uint32_t open(std::string_view user) const;

 private:
  void give_back(const std::string& user);

  mutable std::mutex mutex_;
  std::map<std::string, uint32_t, std::less<>> open_;
};

}  // namespace brellix
