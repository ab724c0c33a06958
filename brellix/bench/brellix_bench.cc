// What the relay adds to a streamed answer: time to first and last byte against calling the
// upstream directly, start-up time, and resident memory idle and under concurrent streams.
//
//   brellix_bench [chunks=1000] [gap_us=1000] [rounds=15]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_upstream.h"
#include "relay_process.h"

using namespace brellix::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string key = "sk-bench";

struct Timing {
  double first_ms = 0;
  double last_ms = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Timing measure(uint16_t port, const std::string& path, const std::string& body, const std::string& first_marker) {
  Timing t;
  bool seen = false;
  auto start = Clock::now();
  HttpAnswer answer = post(port, path, body, key, [&](const std::string& so_far) {
    if (!seen && so_far.find(first_marker) != std::string::npos) {
      seen = true;
      t.first_ms = ms_since(start);
    }
    return false;
  });
  t.last_ms = ms_since(start);
  if (answer.status != 200 || !seen) std::fprintf(stderr, "bench: bad answer %d from %s\n", answer.status, path.c_str());
  return t;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool can_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

double startup_ms(const std::string& upstream) {
  uint16_t port = free_port();
  TempDir dir(std::filesystem::temp_directory_path().string());
  auto start = Clock::now();
  ChildProcess relay({BRELLIX_BIN, "--port", std::to_string(port), "--upstream", upstream}, {"BRELLIX_API_KEY=" + key},
                     dir.file("out"), dir.file("err"));
  while (!can_connect(port)) {
    if (ms_since(start) > 5000) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 1000;
  int gap_us = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 15;

  std::vector<std::string> events;
  for (int i = 0; i < chunks; ++i) {
    events.push_back(json{{"id", "c"}, {"object", "chat.completion.chunk"},
                          {"choices", {{{"index", 0}, {"delta", {{"content", "tok" + std::to_string(i) + " "}}}, {"finish_reason", nullptr}}}}}
                         .dump());
  }
  events.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":1000,"total_tokens":1010}})");
  events.push_back("[DONE]");
  FakeUpstream upstream([&](const json&, size_t) {
    Reply reply;
    reply.events = events;
    reply.between = std::chrono::microseconds(gap_us);
    return reply;
  });

  RelayProcess relay(upstream.base_url(), key);
  if (relay.port() == 0) {
    std::fprintf(stderr, "bench: relay did not start\n%s", relay.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle_start = rss_kb(relay.process().pid());

  std::string chat_body = json{{"model", "m1"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "go"}}}}}.dump();
  std::string responses_body =
      json{{"model", "m1"}, {"stream", true},
           {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "go"}}}}}}}}
          .dump();

  std::vector<double> direct_first, direct_last, relay_first, relay_last;
  for (int i = 0; i < rounds + 2; ++i) {
    Timing d = measure(upstream.port(), "/v1/chat/completions", chat_body, "data: {");
    Timing r = measure(relay.port(), "/v1/responses", responses_body, "response.output_text.delta");
    if (i < 2) continue;  // warm-up: first connections, page faults
    direct_first.push_back(d.first_ms);
    direct_last.push_back(d.last_ms);
    relay_first.push_back(r.first_ms);
    relay_last.push_back(r.last_ms);
  }
  long idle_after = rss_kb(relay.process().pid());

  std::atomic<long> peak{0};
  std::atomic<bool> streaming{true};
  std::thread sampler([&] {
    while (streaming) {
      peak = std::max(peak.load(), rss_kb(relay.process().pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> clients;
  auto concurrent_start = Clock::now();
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] { measure(relay.port(), "/v1/responses", responses_body, "response.output_text.delta"); });
  }
  for (auto& c : clients) c.join();
  double concurrent_ms = ms_since(concurrent_start);
  streaming = false;
  sampler.join();

  double df = median(direct_first), dl = median(direct_last), rf = median(relay_first), rl = median(relay_last);
  std::printf("stream: %d chunks, %d us apart, median of %d rounds\n", chunks, gap_us, rounds);
  std::printf("direct  first byte %8.3f ms   last byte %9.3f ms\n", df, dl);
  std::printf("relay   first byte %8.3f ms   last byte %9.3f ms\n", rf, rl);
  std::printf("added   first byte %8.3f ms   last byte %9.3f ms (%+.2f %%, ratio %.4f)\n", rf - df, rl - dl,
              (rl - dl) / dl * 100, rl / dl);
  std::printf("start-up to accepting connections: %.2f ms\n", startup_ms(upstream.base_url()));
  std::printf("resident memory: idle %.1f MB at start, %.1f MB idle after %d streams, peak %.1f MB under 8 concurrent "
              "streams (%.0f ms)\n",
              idle_start / 1024.0, idle_after / 1024.0, rounds + 2, peak / 1024.0, concurrent_ms);
  return 0;
}
