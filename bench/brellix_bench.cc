// What the relay adds to a streamed answer, each figure measured against calling the same
// scripted upstream directly in the same run: time to first and last byte of a paced stream and of
// a burst, latency under 64 concurrent streams, requests per second from 16 clients, start-up
// time, resident memory idle and at peak, and how a request fares beside 1,000 idle connections.
//
// Requests carry Codex-sized instructions (16 KiB). It opens with the summary table (direct and
// relay side by side in one run, with ratios), then the details. The relay's delay per chunk and
// its CPU figures stand beside nginx's as a plain reverse proxy in front of the same upstream, when
// nginx is installed: the floor for moving the same bytes.
//
//   brellix_bench [chunks=200] [gap_us=1000] [rounds=21]
//   brellix_bench profile [requests=5000] [other_brellix]
//
// The second form measures the relay's CPU alone, after printing its pid and pausing a second: the
// time to attach `perf record -p` or `strace -c -p`. It sends 1-chunk requests one after another
// (a connection each, then all on one kept connection) and 16 clients' 200-chunk answers. Given
// another build of brellix, it runs that one beside this one, in alternating rounds, and prints
// both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "fake_upstream.h"
#include "raw_http.h"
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

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// `clients` threads each run `per_client` streams back to back; returns every stream's total time.
std::vector<double> concurrent_streams(uint16_t port, const std::string& path, const std::string& body,
                                       const std::string& marker, int clients, int per_client, double& wall_ms) {
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) times[static_cast<size_t>(c)].push_back(measure(port, path, body, marker).last_ms);
    });
  }
  for (auto& t : threads) t.join();
  wall_ms = ms_since(start);
  std::vector<double> all;
  for (auto& list : times) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// Codex sends about 16 KiB of instructions with every request; the direct call carries the same
// text as its system message, so that both sides parse and send a body of the same size.
const std::string instructions(16 * 1024, 'i');

std::string chat_body(const std::string& kind) {
  return json{{"model", "m1"},
              {"stream", true},
              {"messages", {{{"role", "system"}, {"content", instructions}}, {{"role", "user"}, {"content", kind}}}}}
      .dump();
}

std::string responses_body(const std::string& kind) {
  return json{{"model", "m1"}, {"stream", true}, {"instructions", instructions},
              {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", kind}}}}}}}}
      .dump();
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The relay's CPU time so far (user and system, every thread), from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

// A plain reverse proxy in front of the same stand-in: nginx in one process, keeping its upstream
// connections and writing a log line per request, as the relay does. It moves the same bytes
// without reading them, so its CPU per request is the floor for the relay's. Not started (port 0)
// when nginx is not installed.
struct PlainProxy {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<ChildProcess> process;
  uint16_t port = 0;

  explicit PlainProxy(uint16_t upstream_port) {
    const char* nginx = "/usr/sbin/nginx";
    if (access(nginx, X_OK) != 0) return;
    dir = std::make_unique<TempDir>(std::filesystem::temp_directory_path().string());
    uint16_t listen = free_port();
    std::ofstream conf(dir->file("nginx.conf"));
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir->file("nginx.pid")
         << ";\nerror_log " << dir->file("error.log") << ";\nevents { worker_connections 1024; }\nhttp {\n"
         << "  access_log " << dir->file("access.log") << ";\n  client_body_buffer_size 64k;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << kind << "_temp_path " << dir->file(std::string(kind) + "_temp") << ";\n";
    }
    conf << "  upstream stand_in { server 127.0.0.1:" << upstream_port << "; keepalive 64; }\n"
         << "  server {\n    listen 127.0.0.1:" << listen << ";\n    location / {\n"
         << "      proxy_pass http://stand_in;\n      proxy_http_version 1.1;\n"
         << "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n    }\n  }\n}\n";
    conf.close();
    process = std::make_unique<ChildProcess>(std::vector<std::string>{nginx, "-p", dir->path(), "-c", dir->file("nginx.conf")},
                                             std::vector<std::string>{}, dir->file("out"), dir->file("err"));
    for (int i = 0; i < 500 && !can_connect(listen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (can_connect(listen)) port = listen;
  }
  ~PlainProxy() {
    if (process) process->signal(SIGQUIT);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool profile = argc > 1 && std::string_view(argv[1]) == "profile";
  const int profile_requests = profile && argc > 2 ? std::atoi(argv[2]) : 5000;
  const int argc_all = argc;
  if (profile) argc = 1;
  int chunks = argc > 1 ? std::atoi(argv[1]) : 200;
  int gap_us = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 21;

  auto make_events = [](int count) {
    std::vector<std::string> events;
    for (int i = 0; i < count; ++i) {
      events.push_back(json{{"id", "c"}, {"object", "chat.completion.chunk"},
                            {"choices", {{{"index", 0}, {"delta", {{"content", "tok" + std::to_string(i) + " "}}}, {"finish_reason", nullptr}}}}}
                           .dump());
    }
    events.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":1000,"total_tokens":1010}})");
    events.push_back("[DONE]");
    return events;
  };
  const std::vector<std::string> paced = make_events(chunks), burst = make_events(2000), short_stream = make_events(20),
                                 concurrent = make_events(100), one = make_events(1), two_hundred = make_events(200);
  // The last user message names the kind of stream, in the Chat body the relay sends and in the
  // one the bench sends directly.
  FakeUpstream upstream(
      [&](const json& body, size_t) {
        std::string kind = body["messages"].back().value("content", "");
        Reply reply;
        if (kind == "burst") {
          reply.events = burst;
        } else if (kind == "one") {
          reply.events = one;
        } else if (kind == "two hundred") {
          reply.events = two_hundred;
        } else if (kind == "short") {
          reply.events = short_stream;
        } else if (kind == "concurrent") {
          reply.events = concurrent;
          reply.between = std::chrono::microseconds(1000);
        } else {
          reply.events = paced;
          reply.between = std::chrono::microseconds(gap_us);
        }
        return reply;
      },
      200);
  // As a real upstream does, connections carry many requests (the stand-in's default is 5).
  upstream.keep_connections_for(100000);

  RelayProcess relay(upstream.base_url(), key);
  if (relay.port() == 0) {
    std::fprintf(stderr, "bench: relay did not start\n%s", relay.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle_start = rss_kb(relay.process().pid());

  const std::string direct_path = "/v1/chat/completions", relay_path = "/v1/responses";
  const std::string direct_marker = "data: {", relay_marker = "response.output_text.delta";
  const pid_t relay_pid = relay.process().pid();
  if (profile) {
    std::fprintf(stderr, "relay pid %d\n", relay_pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    struct Contender {
      std::string name;
      uint16_t port;
      pid_t pid;
      // A connection per request, and one kept-alive connection for all (as a Codex session has).
      double cpu = 0, wall_ms = 0, kept_cpu = 0, kept_wall_ms = 0;
      // 16 clients' 200-chunk answers, as in the table.
      double busy_cpu = 0;
      int busy_requests = 0;
    };
    std::vector<Contender> contenders = {{"this brellix", relay.port(), relay_pid}};
    std::unique_ptr<TempDir> other_dir;
    std::unique_ptr<ChildProcess> other;
    if (argc_all > 3) {
      uint16_t port = free_port();
      other_dir = std::make_unique<TempDir>(std::filesystem::temp_directory_path().string());
      other = std::make_unique<ChildProcess>(
          std::vector<std::string>{argv[3], "--port", std::to_string(port), "--upstream", upstream.base_url()},
          std::vector<std::string>{"BRELLIX_API_KEY=" + key}, other_dir->file("out"), other_dir->file("err"));
      for (int i = 0; i < 500 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      contenders.push_back({argv[3], port, other->pid()});
    }
    const int round = 250;
    const std::string body = responses_body("one");
    for (int done = 0; done < profile_requests; done += round) {
      for (Contender& c : contenders) {
        double cpu_before = cpu_seconds(c.pid);
        auto start = Clock::now();
        for (int i = 0; i < round; ++i) measure(c.port, relay_path, body, relay_marker);
        c.wall_ms += ms_since(start);
        c.cpu += cpu_seconds(c.pid) - cpu_before;

        RawConnection kept(c.port);
        const std::string request = raw_request("POST", relay_path, "Authorization: Bearer " + key + "\r\n", body);
        int failures = 0;
        cpu_before = cpu_seconds(c.pid);
        start = Clock::now();
        for (int i = 0; i < round; ++i) {
          auto answer = kept.send(request) ? kept.read_answer(std::chrono::seconds(20)) : std::nullopt;
          if ((!answer || answer->status != 200) && failures++ == 0) {
            std::fprintf(stderr, "bench: no answer on a kept connection: %s\n", answer ? answer->head.c_str() : "closed");
          }
        }
        c.kept_wall_ms += ms_since(start);
        c.kept_cpu += cpu_seconds(c.pid) - cpu_before;

        constexpr int clients = 16, each = 4;
        double wall = 0;
        cpu_before = cpu_seconds(c.pid);
        concurrent_streams(c.port, relay_path, responses_body("two hundred"), relay_marker, clients, each, wall);
        c.busy_cpu += cpu_seconds(c.pid) - cpu_before;
        c.busy_requests += clients * each;
      }
    }
    for (const Contender& c : contenders) {
      std::printf("%s: %d 1-chunk requests, relay CPU %.3f ms each (%.0f ms) with a connection each, %.3f ms each "
                  "(%.0f ms) on one kept connection; %.3f s per 100 requests from 16 clients, 200-chunk answers\n",
                  c.name.c_str(), profile_requests, c.cpu * 1000 / profile_requests, c.wall_ms,
                  c.kept_cpu * 1000 / profile_requests, c.kept_wall_ms, c.busy_cpu * 100 / c.busy_requests);
    }
    return 0;
  }

  // The summary table: each figure direct and through the relay, in interleaved rounds.
  PlainProxy proxy(upstream.port());
  std::vector<double> one_direct, one_relay;
  for (int i = 0; i < rounds + 2; ++i) {
    Timing d = measure(upstream.port(), direct_path, chat_body("one"), direct_marker);
    Timing r = measure(relay.port(), relay_path, responses_body("one"), relay_marker);
    if (i < 2) continue;
    one_direct.push_back(d.first_ms);
    one_relay.push_back(r.first_ms);
  }
  std::vector<double> paced_direct_first, paced_direct_last, paced_relay_first, paced_relay_last;
  std::vector<double> paced_proxy_first, paced_proxy_last;
  std::vector<double> long_direct, long_relay;
  for (int i = 0; i < rounds; ++i) {
    Timing d = measure(upstream.port(), direct_path, chat_body("paced"), direct_marker);
    Timing r = measure(relay.port(), relay_path, responses_body("paced"), relay_marker);
    paced_direct_first.push_back(d.first_ms);
    paced_direct_last.push_back(d.last_ms);
    paced_relay_first.push_back(r.first_ms);
    paced_relay_last.push_back(r.last_ms);
    if (proxy.port != 0) {
      Timing p = measure(proxy.port, direct_path, chat_body("paced"), direct_marker);
      paced_proxy_first.push_back(p.first_ms);
      paced_proxy_last.push_back(p.last_ms);
    }
    long_direct.push_back(measure(upstream.port(), direct_path, chat_body("burst"), direct_marker).last_ms);
    long_relay.push_back(measure(relay.port(), relay_path, responses_body("burst"), relay_marker).last_ms);
  }
  constexpr int table_clients = 16, table_each = 25;
  double table_direct_wall = 0, table_relay_wall = 0;
  concurrent_streams(upstream.port(), direct_path, chat_body("two hundred"), direct_marker, table_clients, table_each,
                     table_direct_wall);
  double cpu_before_rps = cpu_seconds(relay_pid);
  concurrent_streams(relay.port(), relay_path, responses_body("two hundred"), relay_marker, table_clients, table_each,
                     table_relay_wall);
  double cpu_rps = cpu_seconds(relay_pid) - cpu_before_rps;
  constexpr int cpu_requests = 500;
  double cpu_before_one = cpu_seconds(relay_pid);
  for (int i = 0; i < cpu_requests; ++i) measure(relay.port(), relay_path, responses_body("one"), relay_marker);
  double cpu_one = cpu_seconds(relay_pid) - cpu_before_one;
  // The same two CPU figures for the plain proxy.
  double proxy_cpu_rps = -1, proxy_cpu_one = -1;
  if (proxy.port != 0) {
    const pid_t proxy_pid = proxy.process->pid();
    double before = cpu_seconds(proxy_pid), wall = 0;
    concurrent_streams(proxy.port, direct_path, chat_body("two hundred"), direct_marker, table_clients, table_each, wall);
    proxy_cpu_rps = cpu_seconds(proxy_pid) - before;
    before = cpu_seconds(proxy_pid);
    for (int i = 0; i < cpu_requests; ++i) measure(proxy.port, direct_path, chat_body("one"), direct_marker);
    proxy_cpu_one = cpu_seconds(proxy_pid) - before;
  }
  {
    double d1 = median(one_direct), r1 = median(one_relay);
    // What a hop adds to each chunk of a paced stream, beyond what it adds to the first.
    auto per_chunk_us = [&](const std::vector<double>& first, const std::vector<double>& last) {
      return ((median(last) - median(paced_direct_last)) - (median(first) - median(paced_direct_first))) * 1000 / chunks;
    };
    double dl = median(long_direct), rl = median(long_relay);
    double rps_requests = table_clients * table_each;
    double direct_rps = rps_requests / (table_direct_wall / 1000), relay_rps = rps_requests / (table_relay_wall / 1000);
    std::printf("| figure (medians of %d rounds, 16 KiB requests) | direct | brellix |\n|---|---|---|\n", rounds);
    std::printf("| first byte, 1-chunk answer | %.3f ms | %.3f ms (%+.3f ms, %.2fx) |\n", d1, r1, r1 - d1, r1 / d1);
    if (paced_proxy_last.empty()) {
      std::printf("| delay added per chunk, %d chunks %d us apart | - | %+.1f us |\n", chunks, gap_us,
                  per_chunk_us(paced_relay_first, paced_relay_last));
    } else {
      std::printf("| delay added per chunk, %d chunks %d us apart | nginx proxy: %+.1f us | %+.1f us |\n", chunks, gap_us,
                  per_chunk_us(paced_proxy_first, paced_proxy_last), per_chunk_us(paced_relay_first, paced_relay_last));
    }
    std::printf("| 2,000-chunk answer, last byte | %.2f ms | %.2f ms (%.2fx) |\n", dl, rl, rl / dl);
    std::printf("| req/s, %d clients, 200-chunk answers | %.0f | %.0f (%.2fx) |\n", table_clients, direct_rps, relay_rps,
                relay_rps / direct_rps);
    // Against the plain proxy where it ran; its column says which it is.
    auto cpu_row = [](const char* figure, double nginx, double brellix, double scale, const char* unit) {
      if (nginx < 0) {
        std::printf("| %s | - | %.3f %s |\n", figure, brellix * scale, unit);
      } else {
        std::printf("| %s | nginx proxy: %.3f %s | %.3f %s (%.1fx nginx) |\n", figure, nginx * scale, unit,
                    brellix * scale, unit, brellix / nginx);
      }
    };
    const std::string one_figure = fmt::format("relay CPU per 1-chunk answer ({} in a row)", cpu_requests);
    const std::string rps_figure = fmt::format("relay CPU per 100 requests ({} clients, 200-chunk answers)", table_clients);
    cpu_row(one_figure.c_str(), proxy_cpu_one, cpu_one, 1000.0 / cpu_requests, "ms");
    cpu_row(rps_figure.c_str(), proxy_cpu_rps, cpu_rps, 100 / rps_requests, "s");
    std::printf("\n");
    std::fflush(stdout);
  }

  std::vector<double> direct_first, direct_last, relay_first, relay_last;
  for (int i = 0; i < rounds + 2; ++i) {
    Timing d = measure(upstream.port(), direct_path, chat_body("paced"), direct_marker);
    Timing r = measure(relay.port(), relay_path, responses_body("paced"), relay_marker);
    if (i < 2) continue;  // warm-up: first connections, page faults
    direct_first.push_back(d.first_ms);
    direct_last.push_back(d.last_ms);
    relay_first.push_back(r.first_ms);
    relay_last.push_back(r.last_ms);
  }
  long idle_after = rss_kb(relay.process().pid());

  std::vector<double> direct_burst, relay_burst;
  for (int i = 0; i < rounds + 2; ++i) {
    Timing d = measure(upstream.port(), direct_path, chat_body("burst"), direct_marker);
    Timing r = measure(relay.port(), relay_path, responses_body("burst"), relay_marker);
    if (i < 2) continue;
    direct_burst.push_back(d.last_ms);
    relay_burst.push_back(r.last_ms);
  }

  std::atomic<long> peak{0};
  std::atomic<bool> streaming{true};
  std::thread sampler([&] {
    while (streaming) {
      peak = std::max(peak.load(), rss_kb(relay.process().pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  double direct_wall = 0, relay_wall = 0;
  std::vector<double> direct_64 =
      concurrent_streams(upstream.port(), direct_path, chat_body("concurrent"), direct_marker, 64, 3, direct_wall);
  std::vector<double> relay_64 =
      concurrent_streams(relay.port(), relay_path, responses_body("concurrent"), relay_marker, 64, 3, relay_wall);
  streaming = false;
  sampler.join();

  double direct_rps_wall = 0, relay_rps_wall = 0;
  constexpr int rps_clients = 16, rps_each = 40;
  concurrent_streams(upstream.port(), direct_path, chat_body("short"), direct_marker, rps_clients, rps_each, direct_rps_wall);
  concurrent_streams(relay.port(), relay_path, responses_body("short"), relay_marker, rps_clients, rps_each, relay_rps_wall);
  double direct_rps = rps_clients * rps_each / (direct_rps_wall / 1000), relay_rps = rps_clients * rps_each / (relay_rps_wall / 1000);

  // A thousand connections that send nothing, then the time a new request takes beside them.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<RawConnection> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(relay.port());
    if (!idle.back().connected()) {
      idle.pop_back();
      break;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> beside_idle;
  for (int i = 0; i < 5; ++i) beside_idle.push_back(measure(relay.port(), relay_path, responses_body("short"), relay_marker).first_ms);
  long idle_held = rss_kb(relay.process().pid());
  size_t idle_count = idle.size();
  idle.clear();

  double df = median(direct_first), dl = median(direct_last), rf = median(relay_first), rl = median(relay_last);
  double db = median(direct_burst), rb = median(relay_burst);
  std::printf("paced stream: %d chunks, %d us apart, median of %d rounds\n", chunks, gap_us, rounds);
  std::printf("  direct  first byte %8.3f ms   last byte %9.3f ms\n", df, dl);
  std::printf("  relay   first byte %8.3f ms   last byte %9.3f ms\n", rf, rl);
  std::printf("  added   first byte %8.3f ms   last byte %9.3f ms (%+.2f %%, %.1f us per chunk)\n", rf - df, rl - dl,
              (rl - dl) / dl * 100, (rl - dl) * 1000 / chunks);
  std::printf("burst: 2000 chunks at once: direct %.2f ms, relay %.2f ms (added %.2f ms)\n", db, rb, rb - db);
  std::printf("64 concurrent streams of 100 chunks 1 ms apart, 3 each: direct p50 %.1f p99 %.1f ms; relay p50 %.1f p99 "
              "%.1f ms\n",
              percentile(direct_64, 0.5), percentile(direct_64, 0.99), percentile(relay_64, 0.5), percentile(relay_64, 0.99));
  std::printf("16 clients, 20-chunk streams back to back: direct %.0f req/s, relay %.0f req/s (%.0f %%)\n", direct_rps,
              relay_rps, relay_rps / direct_rps * 100);
  std::printf("beside %zu idle connections: first byte median %.2f ms, worst %.2f ms; RSS %.1f MB with them open\n",
              idle_count, median(beside_idle), percentile(beside_idle, 1.0), idle_held / 1024.0);
  std::printf("start-up to accepting connections: %.2f ms\n", startup_ms(upstream.base_url()));
  std::printf("resident memory: idle %.1f MB at start, %.1f MB idle after %d streams, peak %.1f MB under 64 concurrent "
              "streams\n",
              idle_start / 1024.0, idle_after / 1024.0, 2 * (rounds + 2), peak / 1024.0);
  return 0;
}
