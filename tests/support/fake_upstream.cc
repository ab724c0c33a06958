#include "fake_upstream.h"

#include <httplib.h>

namespace brellix::testing {

using nlohmann::json;

struct FakeUpstream::Server {
  httplib::Server http;
};

Reply stream(std::vector<json> chunks) {
  Reply reply;
  for (const json& chunk : chunks) reply.events.push_back(chunk.dump());
  reply.events.push_back("[DONE]");
  return reply;
}

Reply error_reply(int status, const std::string& message) {
  Reply reply;
  reply.status = status;
  reply.body = json{{"error", {{"message", message}, {"type", "test_error"}}}}.dump();
  return reply;
}

json delta_chunk(json delta, const char* finish_reason) {
  json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}};
  if (finish_reason != nullptr) choice["finish_reason"] = finish_reason;
  return {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"choices", json::array({choice})}};
}

FakeUpstream::Script short_answer() {
  return [](const json&, size_t) { return stream({delta_chunk({{"content", "ok"}}, "stop")}); };
}

FakeUpstream::FakeUpstream(Script script, size_t threads)
    : server_(std::make_unique<Server>()), script_(std::move(script)) {
  server_->http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // A launch's questions to a local server (/api/show) leave the scripted turns in order.
      index = req.path.ends_with("/chat/completions") ? posts_++ : posts_;
      requests_.push_back({req.path, req.get_header_value("Authorization"), body});
      changed_.notify_all();
    }
    Reply reply = script_(body, index);
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.status != 200 || reply.document) {
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
      return;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    res.set_chunked_content_provider("text/event-stream", [this, shared](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(shared->before_first);
      for (size_t i = 0; i < shared->events.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(shared->between);
        std::string frame = "data: " + shared->events[i] + "\n\n";
        if (!sink.write(frame.data(), frame.size())) return false;
      }
      if (!shared->raw.empty() && !sink.write(shared->raw.data(), shared->raw.size())) return false;
      auto silent_until = std::chrono::steady_clock::now() + shared->silent_for;
      while (std::chrono::steady_clock::now() < silent_until && !stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (shared->hold_open) {
        for (int i = 0; i < 600 && !stopping_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          const std::string ping = ": waiting\n\n";
          if (!sink.write(ping.data(), ping.size())) {
            std::lock_guard lock(mutex_);
            client_gone_ = true;
            changed_.notify_all();
            return false;
          }
        }
      }
      sink.done();
      return true;
    });
  });
  server_->http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    size_t index = 0;
    GetScript answer_get;
    {
      std::lock_guard lock(mutex_);
      index = requests_.size();
      requests_.push_back({req.path, req.get_header_value("Authorization"), nullptr});
      answer_get = get_script_;
      changed_.notify_all();
    }
    Reply reply = answer_get ? answer_get(req.path, index) : error_reply(404, "no route for GET " + req.path);
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  server_->http.set_tcp_nodelay(true);
  port_ = static_cast<uint16_t>(server_->http.bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_->http.listen_after_bind(); });
}

void FakeUpstream::keep_connections_for(size_t requests) { server_->http.set_keep_alive_max_count(requests); }

void FakeUpstream::serve_get(GetScript script) {
  std::lock_guard lock(mutex_);
  get_script_ = std::move(script);
}

Reply model_list(json data) {
  Reply reply;
  reply.body = json{{"object", "list"}, {"data", std::move(data)}}.dump();
  return reply;
}

FakeUpstream::~FakeUpstream() {
  stopping_ = true;
  server_->http.stop();
  thread_.join();
}

std::string FakeUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::vector<ReceivedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ReceivedRequest> FakeUpstream::chat_requests() const {
  auto all = requests();
  std::erase_if(all, [](const ReceivedRequest& request) { return !request.path.ends_with("/chat/completions"); });
  return all;
}

bool FakeUpstream::wait_requests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeUpstream::wait_client_gone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return client_gone_; });
}

}  // namespace brellix::testing
