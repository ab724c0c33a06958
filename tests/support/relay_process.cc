#include "relay_process.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace brellix::testing {

RelayProcess::RelayProcess(const std::string& upstream, const std::string& key, std::vector<std::string> extra_args,
                           const std::vector<std::string>& extra_env, const std::vector<std::string>& launcher)
    : dir_(std::filesystem::temp_directory_path().string()) {
  std::vector<std::string> argv = launcher;
  argv.push_back(BRELLIX_BIN);
  if (!upstream.empty()) argv.insert(argv.end(), {"--upstream", upstream});
  // A relay given its own --listen takes no --port beside it.
  if (std::ranges::find(extra_args, "--listen") == extra_args.end()) argv.insert(argv.end(), {"--port", "0"});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // Empty values count as unset, so the environment the tests run in cannot lend the relay a key.
  std::vector<std::string> env = {"BRELLIX_API_KEY=" + key, "OPENAI_API_KEY=" + key};
  for (const std::string& entry : extra_env) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  process_ = std::make_unique<ChildProcess>(argv, env, dir_.file("out.log"), dir_.file("err.log"));
  static const std::regex listening(R"(listening on http://(?:127\.0\.0\.1|\[::1\]):(\d+)/v1)");
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    std::smatch match;
    std::string text = read_file(dir_.file("out.log"));
    if (std::regex_search(text, match, listening)) {
      port_ = static_cast<uint16_t>(std::stoi(match[1]));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

RoutedRelay::RoutedRelay(const std::string& tables, const std::string& token, const std::vector<std::string>& env)
    : dir_(std::filesystem::temp_directory_path().string()) {
  std::string routes = dir_.file("routes.toml");
  std::ofstream(routes) << tables;
  std::filesystem::permissions(routes, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> all = {"BRELLIX_CALLER_TOKEN=" + token, "BRELLIX_USAGE_FILE=" + dir_.file("usage.jsonl")};
  all.insert(all.end(), env.begin(), env.end());
  relay_ = std::make_unique<RelayProcess>("", "", std::vector<std::string>{"--routes", routes}, all);
}

std::vector<nlohmann::json> RoutedRelay::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.file("usage.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string upstream_table(const std::string& name, const std::string& url, const std::string& extra) {
  return "[[upstream]]\nname = \"" + name + "\"\nurl = \"" + url + "\"\n" + extra + "\n";
}

bool RelayProcess::wait_log(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

uint16_t RelayProcess::metrics_port() const {
  static const std::regex metrics(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::smatch match;
    std::string text = log();
    if (std::regex_search(text, match, metrics)) return static_cast<uint16_t>(std::stoi(match[1]));
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<nlohmann::json> HttpAnswer::events() const {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\n\n", start);
    if (end == std::string::npos) end = body.size();
    std::string_view frame(body.data() + start, end - start);
    size_t data = frame.find("data: ");
    if (data != std::string_view::npos) {
      std::string_view payload = frame.substr(data + 6);
      payload = payload.substr(0, payload.find('\n'));
      out.push_back(nlohmann::json::parse(payload, nullptr, false));
    }
    start = end + 2;
  }
  return out;
}

HttpAnswer post(uint16_t port, const std::string& path, const std::string& body, const std::string& bearer,
                const std::function<bool(const std::string&)>& stop) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(20));
  HttpAnswer answer;
  httplib::Request request;
  request.method = "POST";
  request.path = path;
  request.body = body;
  request.set_header("Content-Type", "application/json");
  request.set_header("Accept", "text/event-stream");
  if (!bearer.empty()) request.set_header("Authorization", "Bearer " + bearer);
  request.response_handler = [&](const httplib::Response& response) {
    answer.status = response.status;
    answer.content_type = response.get_header_value("Content-Type");
    return true;
  };
  request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    answer.body.append(data, size);
    return !(stop && stop(answer.body));
  };
  client.send(request);
  return answer;
}

HttpAnswer get(uint16_t port, const std::string& path, const std::string& bearer) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers headers;
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
  HttpAnswer answer;
  if (auto response = client.Get(path, headers)) {
    answer.status = response->status;
    answer.content_type = response->get_header_value("Content-Type");
    answer.body = response->body;
  }
  return answer;
}

std::string user_request(const std::string& text, const std::string& model) {
  return nlohmann::json{
      {"model", model},
      {"stream", true},
      {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}}}}}
      .dump();
}

}  // namespace brellix::testing
