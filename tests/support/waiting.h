#pragma once

#include <chrono>
#include <functional>

namespace brellix::testing {

/// Asks `done` every 10 ms until it holds; false once `limit` has passed without it. For what a
/// process does in its own time, such as a record written after the client has the last byte.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace brellix::testing
