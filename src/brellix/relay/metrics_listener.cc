/*
 * Serves the metrics text over a small HTTP server of its own. `Impl` is both the router its
 * connection loop asks for answers and the owner of that loop, its pools and its thread;
 * `MetricsListener` passes its calls on to it.
 */
#include "metrics_listener.h"

#include <thread>

#include <fmt/format.h>

#include "connection_loop.h"
#include "http_response.h"
#include "worker_pool.h"

namespace brellix {

struct MetricsListener::Impl final : RequestRouter {
  std::function<std::string()> render;
  // Every answer is a fixed one; the pool only satisfies the loop's interface.
  WorkerPool workers{1};
  WorkerPool short_calls{1};
  // Declared after the pools it refers to, so it is destroyed before them.
  ConnectionLoop loop;
  std::thread thread;

  explicit Impl(std::function<std::string()> r)
      : render(std::move(r)), loop(LoopSettings{.max_body = 0, .max_connections = 64}, *this, workers, short_calls) {}

  Routing route(const RequestHead& head) override {
    if (head.path() != "/metrics") {
      return {error_answer(404, fmt::format("no route for {}; this listener serves GET /metrics", head.path()),
                          "invalid_request_error", "not_found")};
    }
    if (head.method != "GET" && head.method != "HEAD") {
      FixedAnswer answer = error_answer(405, "/metrics takes GET", "invalid_request_error", "method_not_allowed");
      answer.headers.emplace_back("Allow", "GET, HEAD");
      return {answer};
    }
    // Rendered anew for each request, on the loop's thread, so `render` must not block and must be
    // callable from there.
    return {FixedAnswer{200, std::string(exposition_content_type), render()}};
  }

  FixedAnswer refuse(const RequestHead&, int status, std::string_view message) override {
    return error_answer(status, message, "invalid_request_error", "bad_request");
  }

  // `route` answers each request itself, so there is no work to do here but hand the connection
  // back.
  void serve(std::unique_ptr<ClientConnection> connection, RequestHead, std::string, std::any) override {
    loop.resume(std::move(connection), false);
  }
};

MetricsListener::MetricsListener(std::function<std::string()> render) : impl_(std::make_unique<Impl>(std::move(render))) {}

MetricsListener::~MetricsListener() { stop(); }

Result<uint16_t> MetricsListener::bind(const std::string& host, uint16_t port) { return impl_->loop.bind(host, port); }

void MetricsListener::start() {
  impl_->thread = std::thread([this] { (void)impl_->loop.run(); });
}

void MetricsListener::stop() {
  // Makes `stop` harmless before `start` and when repeated, as when the destructor follows an
  // explicit call.
  if (!impl_->thread.joinable()) return;
  impl_->loop.stop();
  impl_->thread.join();
}

}  // namespace brellix
