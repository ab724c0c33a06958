#include "server.h"

// cpp-httplib over Boost.Beast: its compiled Debian build keeps this file quick to build, and its
// chunked content provider lets one thread pump an upstream stream straight into the response, a
// write at a time, where a failed write tells us the client is gone. What it lacks (any hook to
// notice a client that hung up while the upstream is silent) is made up for by watching the
// connection's socket directly, see `ClientWatch`.
#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "json_util.h"
#include "request_log.h"
#include "request_mapping.h"
#include "stream_translator.h"
#include "upstream.h"

namespace brellix {

using varnel::fail;
using Clock = std::chrono::steady_clock;

bool constant_time_equal(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

namespace {

constexpr size_t max_error_body = 64 * 1024;
constexpr auto client_check_interval = std::chrono::milliseconds(100);
constexpr auto drain_limit = std::chrono::milliseconds(1000);

std::string request_id() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return fmt::format("{:08x}", engine());
}

std::string bearer_token(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() < scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  }
  header.remove_prefix(scheme.size());
  while (header.starts_with(' ')) header.remove_prefix(1);
  while (header.ends_with(' ')) header.remove_suffix(1);
  return std::string(header);
}

std::string error_body(std::string_view message, std::string_view type, std::string_view code) {
  return dump(json{{"error", {{"message", message}, {"type", type}, {"code", code}}}});
}

std::string socket_address(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return text;
}

// httplib hands a handler no socket, and only reports a vanished client when a second write
// fails; a stream whose upstream is still thinking would keep the upstream busy for nothing. The
// connection is found once by its address pair (unique while the handler runs, since httplib
// closes it only afterwards) and polled for the client's hang-up.
class ClientWatch {
 public:
  ClientWatch(int local_port, std::string remote_addr, int remote_port)
      : local_port_(local_port), remote_addr_(std::move(remote_addr)), remote_port_(remote_port) {}

  bool client_gone() {
    if (fd_ == unsearched) fd_ = find();
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
#ifdef POLLRDHUP
    p.events |= POLLRDHUP;
#endif
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
#ifdef POLLRDHUP
    if (p.revents & POLLRDHUP) return true;
#endif
    char byte;
    return (p.revents & POLLIN) && recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  static constexpr int unsearched = -2;

  bool matches(int fd) const {
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return false;
    int local_port = -1, peer_port = -1;
    socket_address(local, local_port);
    std::string peer_addr = socket_address(peer, peer_port);
    return local_port == local_port_ && peer_port == remote_port_ && peer_addr == remote_addr_;
  }

  int find() const {
#ifdef __linux__
    if (DIR* dir = opendir("/proc/self/fd")) {
      int found = -1;
      while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(dir) && matches(fd)) found = fd;
      }
      closedir(dir);
      return found;
    }
#endif
    for (int fd = 0; fd < 4096; ++fd) {
      if (matches(fd)) return fd;
    }
    return -1;
  }

  int local_port_;
  std::string remote_addr_;
  int remote_port_;
  int fd_ = unsearched;
};

}  // namespace

RequestRecord rejected_record(const httplib::Request& req) {
  RequestRecord record;
  record.id = request_id();
  record.method = req.method;
  record.path = req.path;
  record.outcome = "rejected";
  return record;
}

struct Relay::Impl {
  RelayConfig config;
  HostQuirks quirks;
  UpstreamClient upstream;
  httplib::Server server;
  std::atomic<bool> stopping{false};

  explicit Impl(RelayConfig c) : config(std::move(c)), quirks(quirks_for_upstream(config.upstream)) {}

  std::vector<std::string> secrets(std::string_view caller_token) const {
    return {config.api_key, std::string(caller_token)};
  }

  void install_routes();
  void handle_responses(const httplib::Request& req, httplib::Response& res);
};

namespace {

// Everything one streamed response needs once the handler has returned and httplib pulls the body.
struct StreamJob {
  const RelayConfig* config = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  UpstreamClient* upstream = nullptr;
  RequestRecord record;
  Clock::time_point started;
  std::vector<std::string> secrets;
  std::string bearer;
  std::string upstream_body;
  ToolNames tools;
  std::optional<Failure> refused;
  ClientWatch watch;

  StreamJob(int local_port, std::string remote_addr, int remote_port)
      : watch(local_port, std::move(remote_addr), remote_port) {}

  // Returns whether the client is still there.
  bool write(httplib::DataSink& sink, std::vector<json>& events, Clock::time_point& last_write) {
    if (events.empty()) return true;
    std::string frames;
    for (const json& event : events) frames += sse_frame(event);
    events.clear();
    last_write = Clock::now();
    return sink.write(frames.data(), frames.size());
  }

  bool run(httplib::DataSink& sink) {
    StreamTranslator translator(tools, random_ids());
    std::vector<json> events;
    Clock::time_point last_write = Clock::now();
    translator.start(events);
    bool client_there = write(sink, events, last_write);
    bool finished_sent = false;
    auto send = [&] {
      if (!client_there || finished_sent) return;
      client_there = write(sink, events, last_write);
      if (client_there && translator.finished()) {
        sink.done();
        finished_sent = true;
      }
    };

    if (refused) {
      translator.fail(refused->code, refused->message, events);
      send();
      return conclude(translator, client_there);
    }

    long status = 0;
    std::string retry_after;
    std::string failure_body;
    SseReader reader;
    Clock::time_point finished_at{};
    Clock::time_point last_check = Clock::now();
    auto feed = [&](std::string_view payload) { translator.on_data(payload, events); };

    UpstreamHandlers handlers;
    handlers.on_status = [&](long s, std::string_view ra) {
      status = s;
      retry_after = ra;
      return true;
    };
    handlers.on_body = [&](std::string_view bytes) {
      if (status != 200) {
        if (failure_body.size() < max_error_body) failure_body.append(bytes.substr(0, max_error_body - failure_body.size()));
        return true;
      }
      if (translator.finished()) return Clock::now() - finished_at < drain_limit;
      reader.feed(bytes, feed);
      send();
      if (translator.finished()) finished_at = Clock::now();
      return client_there;
    };
    handlers.on_tick = [&] {
      auto now = Clock::now();
      if (translator.finished()) return client_there && now - finished_at < drain_limit;
      if (stopping->load()) {
        translator.fail("server_error", "the relay is shutting down", events);
        send();
        return false;
      }
      if (now - last_check >= client_check_interval) {
        last_check = now;
        if (watch.client_gone()) client_there = false;
      }
      if (client_there && (status == 0 || status == 200) && now - last_write >= config->keepalive) {
        translator.keepalive(events);
        send();
      }
      return client_there;
    };

    auto result = upstream->post_streaming({config->upstream + "/chat/completions", std::move(upstream_body), bearer}, handlers);
    record.upstream_status = status;
    if (client_there && !translator.finished()) {
      if (!result) {
        translator.fail("server_error", redact("upstream request failed: " + result.error().message(), secrets), events);
      } else if (status != 200 && status != 0) {
        Failure failure = failure_for_status(status, failure_body, retry_after);
        translator.fail(failure.code, redact(failure.message, secrets), events);
      } else if (!result->aborted) {
        reader.finish(feed);
        translator.on_end(events);
      }
      send();
    }
    if (client_there && !translator.finished()) {
      translator.fail("server_error", "upstream stream stopped unexpectedly", events);
      send();
    }
    return conclude(translator, client_there);
  }

  bool conclude(const StreamTranslator& translator, bool client_there) {
    record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    record.usage = translator.usage();
    const Outcome& outcome = translator.outcome();
    if (!client_there && !translator.finished()) {
      record.outcome = "client closed";
    } else {
      record.outcome = outcome.status;
      record.error_code = outcome.error_code;
      record.message = redact(outcome.error_message, secrets);
    }
    log_line(format_record(record));
    return client_there;
  }
};

}  // namespace

void Relay::Impl::handle_responses(const httplib::Request& req, httplib::Response& res) {
  auto job = std::make_shared<StreamJob>(req.local_port, req.remote_addr, req.remote_port);
  job->config = &config;
  job->stopping = &stopping;
  job->upstream = &upstream;
  job->started = Clock::now();
  job->record.id = request_id();
  job->record.method = req.method;
  job->record.path = req.path;
  job->record.status = 200;
  std::string caller_token = bearer_token(req.get_header_value("Authorization"));
  job->secrets = secrets(caller_token);
  job->bearer = config.api_key.empty() ? caller_token : config.api_key;

  json request = json::parse(req.body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    res.status = 400;
    res.set_content(error_body("request body is not a JSON object", "invalid_request_error", "invalid_json"),
                    "application/json");
    job->record.status = 400;
    job->record.outcome = "rejected";
    job->record.message = "request body is not a JSON object";
    log_line(format_record(job->record));
    return;
  }
  job->record.model = string_member(request, "model");
  auto mapped = map_request(request, quirks);
  if (!mapped) {
    // Codex shows the message of an invalid_prompt failure verbatim and does not retry it.
    job->refused = Failure{"invalid_prompt", mapped.error().message()};
  } else {
    job->upstream_body = dump(mapped->body);
    job->tools = std::move(mapped->tools);
    job->record.dropped_tools = std::move(mapped->dropped_tools);
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream",
                                   [job](size_t, httplib::DataSink& sink) { return job->run(sink); });
}

void Relay::Impl::install_routes() {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (config.api_key.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (constant_time_equal(bearer_token(req.get_header_value("Authorization")), config.api_key)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 401;
    res.set_content(error_body("missing or wrong bearer token for this relay", "invalid_request_error", "invalid_api_key"),
                    "application/json");
    RequestRecord record = rejected_record(req);
    record.status = 401;
    record.message = "missing or wrong bearer token";
    log_line(format_record(record));
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post("/v1/responses", [this](const httplib::Request& req, httplib::Response& res) {
    handle_responses(req, res);
  });
  // Lets varnel ask whether this relay serves the key a new session will send; a wrong key never
  // gets here, as the check above answers it with 401. The upstream is not involved.
  server.Get("/relay/key", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.is_chunked_content_provider_) return;
    std::string message = res.status == 404
                              ? fmt::format("no route for {} {}; this relay serves POST /v1/responses", req.method, req.path)
                              : fmt::format("request failed with status {}", res.status);
    res.set_content(error_body(message, "invalid_request_error", res.status == 404 ? "not_found" : "bad_request"),
                    "application/json");
    RequestRecord record = rejected_record(req);
    record.status = res.status;
    log_line(format_record(record));
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(error_body("internal relay error", "server_error", "server_error"), "application/json");
  });
}

Relay::Relay(RelayConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  // Every SSE event is a small write; Nagle's algorithm would hold each one back for an ACK.
  impl_->server.set_tcp_nodelay(true);
  // httplib's default SO_REUSEPORT would let a second relay bind the same port and share its
  // connections; SO_REUSEADDR alone still allows a quick restart over TIME_WAIT sockets.
  impl_->server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Each open stream holds a thread for its whole life, and idle keep-alive connections hold one
  // while they wait; the default eight would make a ninth Codex session queue.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl_->server.set_read_timeout(std::chrono::seconds(30));
  impl_->server.set_write_timeout(std::chrono::seconds(30));
  impl_->install_routes();
}

Relay::~Relay() = default;

const HostQuirks& Relay::quirks() const { return impl_->quirks; }

Result<uint16_t> Relay::bind(uint16_t port) {
  errno = 0;
  if (port == 0) {
    int bound = impl_->server.bind_to_any_port("127.0.0.1");
    if (bound > 0) return static_cast<uint16_t>(bound);
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    return port;
  }
  int code = errno;
  return fail("cannot listen on 127.0.0.1:{}: {}", port, code != 0 ? std::strerror(code) : "bind failed");
}

void Relay::serve() { impl_->server.listen_after_bind(); }

void Relay::stop() {
  impl_->stopping = true;
  impl_->server.stop();
}

}  // namespace brellix
