#include "redis_server.h"

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "nginx_front.h"
#include "process.h"
#include "redis_counters.h"
#include "waiting.h"

namespace brellix::testing {

RedisServer::RedisServer(Options options)
    : options_(std::move(options)), dir_(std::filesystem::temp_directory_path().string()),
      port_(options_.unix_socket ? 0 : free_loopback_port()) {
  start();
}

std::string RedisServer::url() const {
  if (options_.unix_socket) return "unix://" + dir_.file("redis.sock");
  std::string password = options_.password.empty() ? "" : ":" + options_.password + "@";
  return "redis://" + password + "127.0.0.1:" + std::to_string(port_);
}

bool RedisServer::start() {
  auto found = varnel::find_executable("redis-server");
  if (!found) {
    failure_ = "redis-server is not installed (scripts/setup --test installs it, from scripts/debian-test-packages.txt)";
    return false;
  }
  std::vector<std::string> argv = {found->string(), "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--dir", dir_.path()};
  if (options_.unix_socket) argv.insert(argv.end(), {"--unixsocket", dir_.file("redis.sock"), "--unixsocketperm", "700"});
  if (!options_.password.empty()) argv.insert(argv.end(), {"--requirepass", options_.password});
  process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, dir_.file("out.log"), dir_.file("err.log"));
  auto address = parse_redis_url(url());
  RedisCounters counters(*address, std::chrono::milliseconds(200));
  running_ = wait_until([&] { return counters.ping().has_value(); });
  if (!running_) failure_ = "redis-server did not answer at " + url() + ": " + read_file(dir_.file("out.log"));
  return running_;
}

void RedisServer::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(5));
  process_.reset();
  running_ = false;
}

bool RedisServer::restart() {
  kill();
  return start();
}

}  // namespace brellix::testing
