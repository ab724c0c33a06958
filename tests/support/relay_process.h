#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace brellix::testing {

/// A brellix process on a free port, for as long as the test holds it.
class RelayProcess {
 public:
  /// `upstream` empty: the extra arguments name the upstreams (`--routes`). `key` empty: the relay
  /// has no key of its own. `env` ("NAME=value") replaces or adds variables.
  /// `launcher` comes before the relay's own command line: a wrapper that sets process limits.
  RelayProcess(const std::string& upstream, const std::string& key, std::vector<std::string> extra_args = {},
               const std::vector<std::string>& env = {}, const std::vector<std::string>& launcher = {});

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string log() const { return read_file(dir_.file("out.log")) + read_file(dir_.file("err.log")); }
  ChildProcess& process() { return *process_; }
  /// Waits until the log holds `text`; request lines are written as the response ends.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
  /// The port of its metrics listener (`--metrics-listen`) once the log names it; 0 when the log
  /// does not within 5 s.
  uint16_t metrics_port() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

/// A relay in front of the upstreams a routes file's `tables` hold, its callers checked by `token`,
/// with a usage file; `env` ("NAME=value") holds the upstreams' key variables.
class RoutedRelay {
 public:
  RoutedRelay(const std::string& tables, const std::string& token, const std::vector<std::string>& env = {});
  uint16_t port() const { return relay_->port(); }
  RelayProcess& relay() { return *relay_; }
  /// The usage records written so far.
  std::vector<nlohmann::json> records() const;

 private:
  TempDir dir_;
  std::unique_ptr<RelayProcess> relay_;
};

/// One `[[upstream]]` table of a routes file, for `url`, with `extra` lines.
std::string upstream_table(const std::string& name, const std::string& url, const std::string& extra = "");

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
  /// The `data:` payloads of an event-stream body.
  std::vector<nlohmann::json> events() const;
};

/// POSTs `body` to the relay. `stop` is asked after every received piece; true closes the connection.
HttpAnswer post(uint16_t port, const std::string& path, const std::string& body, const std::string& bearer,
                const std::function<bool(const std::string& so_far)>& stop = {});

/// GETs `path` from the relay.
HttpAnswer get(uint16_t port, const std::string& path, const std::string& bearer);

/// A streamed Responses request body holding one user message, as Codex sends it.
std::string user_request(const std::string& text = "hi", const std::string& model = "m1");

}  // namespace brellix::testing
