// A team relay's cost and gain: requests per second and time to the first byte from 16 and 64
// clients through nginx (TLS, keep-alive to the replicas) in front of two brellix replicas, against
// the same clients calling one replica directly, measured side by side in one run.
//
//   team_bench [seconds=5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "child_process.h"
#include "fake_upstream.h"
#include "keys_table.h"
#include "nginx_front.h"
#include "relay_process.h"

using namespace brellix::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Load {
  double requests_per_second = 0;
  double first_byte_median_ms = 0;
  double first_byte_p90_ms = 0;
  int failures = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

const std::string body = json{{"model", "m1"},
                              {"stream", true},
                              {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "hi"}}}}}}}}
                             .dump();

// `clients` threads, each with one keep-alive connection, each sending streamed requests one after
// another for `seconds`.
template <typename MakeClient>
Load run_load(MakeClient make_client, const std::string& key, int clients, std::chrono::seconds seconds) {
  std::atomic<long> done{0};
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::vector<double> first_bytes;
  auto deadline = Clock::now() + seconds;
  std::vector<std::thread> threads;
  auto started = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto client = make_client();
      client->set_read_timeout(std::chrono::seconds(30));
      client->set_keep_alive(true);
      // Without it the body waits behind the head for a delayed ACK, some 40 ms a request.
      client->set_tcp_nodelay(true);
      std::vector<double> mine;
      while (Clock::now() < deadline) {
        auto start = Clock::now();
        double first = -1;
        std::string received;
        httplib::Request request;
        request.method = "POST";
        request.path = "/v1/responses";
        request.body = body;
        request.set_header("Content-Type", "application/json");
        request.set_header("Authorization", "Bearer " + key);
        request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
          if (first < 0) first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          received.append(data, size);
          return true;
        };
        httplib::Response response;
        httplib::Error error;
        bool ok = client->send(request, response, error) && response.status == 200 &&
                  received.find("response.completed") != std::string::npos;
        if (!ok) {
          ++failures;
          continue;
        }
        ++done;
        mine.push_back(first);
      }
      std::lock_guard lock(mutex);
      first_bytes.insert(first_bytes.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return Load{static_cast<double>(done) / elapsed, percentile(first_bytes, 0.5), percentile(first_bytes, 0.9), failures};
}

}  // namespace

int main(int argc, char** argv) {
  auto seconds = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5);
  // A short answer, as fast as the stand-in can give it: what is measured is the path, not a model.
  FakeUpstream upstream([](const json&, size_t) {
    return stream({delta_chunk({{"role", "assistant"}, {"content", "pong "}}), delta_chunk({{"content", "done"}}, "stop")});
  }, 128);
  TempDir dir(std::filesystem::temp_directory_path().string());
  auto key = brellix::add_key(dir.file("keys"), "bench", false, 0);
  if (!key) return 1;
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--keys-file", dir.file("keys"), "--metrics-listen", "127.0.0.1:0"};
  RelayProcess direct(upstream.base_url(), "sk-upstream", args);
  RelayProcess second(upstream.base_url(), "sk-upstream", args);
  NginxFront nginx(dir, read_file(std::string(SOURCE_DIR) + "/deploy/nginx/brellix.conf"), {direct.port(), second.port()});
  if (direct.port() == 0 || second.port() == 0 || !nginx.error().empty()) {
    std::fprintf(stderr, "team_bench: could not start the stack: %s\n", nginx.error().c_str());
    return 1;
  }
  std::string ca = dir.file("ca.pem");
  auto direct_client = [&] { return std::make_unique<httplib::Client>("127.0.0.1", direct.port()); };
  auto nginx_client = [&] {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", nginx.port());
    client->set_ca_cert_path(ca.c_str());
    client->enable_server_certificate_verification(true);
    return client;
  };
  std::printf("%-8s %-28s %10s %12s %12s %9s\n", "clients", "path", "req/s", "first p50 ms", "first p90 ms", "failures");
  for (int clients : {16, 64}) {
    // Warm both paths (TLS sessions, upstream connections) before measuring.
    run_load(direct_client, *key, clients, std::chrono::seconds(1));
    run_load(nginx_client, *key, clients, std::chrono::seconds(1));
    Load one = run_load(direct_client, *key, clients, seconds);
    Load two = run_load(nginx_client, *key, clients, seconds);
    std::printf("%-8d %-28s %10.0f %12.2f %12.2f %9d\n", clients, "1 replica, direct (HTTP)", one.requests_per_second,
                one.first_byte_median_ms, one.first_byte_p90_ms, one.failures);
    std::printf("%-8d %-28s %10.0f %12.2f %12.2f %9d\n", clients, "nginx (TLS) + 2 replicas", two.requests_per_second,
                two.first_byte_median_ms, two.first_byte_p90_ms, two.failures);
    std::printf("%-8d %-28s %10.2f %12.2f %12.2f\n", clients, "ratio nginx/direct",
                two.requests_per_second / one.requests_per_second, two.first_byte_median_ms / one.first_byte_median_ms,
                two.first_byte_p90_ms / one.first_byte_p90_ms);
  }
  return 0;
}
