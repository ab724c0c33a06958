#pragma once

#include <chrono>
#include <cstdint>

namespace varnel {

/// Whether a TCP connection to 127.0.0.1:`port` succeeds within `timeout`; the connection is closed at
/// once without sending anything.
bool probe_port(uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

}  // namespace varnel
