#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace brellix {

using varnel::Result;

/// The Content-Type of the metrics' text format, version 0.0.4.
inline constexpr std::string_view exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

/// The listener of `GET /metrics`, apart from the relay's own so that scraping needs no caller key
/// and can stay on a private network. It answers on its connection loop's thread: the text is
/// made in memory, with no call that could wait.
class MetricsListener {
 public:
  /// `render` makes the exposition text for each scrape.
  explicit MetricsListener(std::function<std::string()> render);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  /// Listens on `host` (numeric, IPv6 without brackets) and `port`; returns the port bound.
  Result<uint16_t> bind(const std::string& host, uint16_t port);
  /// Serves on a thread of its own until `stop`.
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brellix
