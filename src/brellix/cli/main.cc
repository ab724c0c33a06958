#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "curl_upstream.h"
#include "keys_command.h"
#include "keys_watch.h"
#include "loopback.h"
#include "options.h"
#include "relay.h"
#include "request_log.h"

namespace {

constexpr int usage_status = 2;

// Every connection is a descriptor, and a stream adds its upstream's: the usual soft limit of
// 1024 (256 on macOS) is below what the connection cap allows. Raised to what the caps need, no
// further: one poll() set is sized for them. Returns the limit in force.
rlim_t raise_descriptor_limit(const brellix::RelaySettings& settings) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t wanted = static_cast<rlim_t>(settings.max_connections + settings.max_streams + 64);
  if (limit.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limit.rlim_max);
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // macOS refuses values above OPEN_MAX whatever the hard limit says.
    limit.rlim_cur = std::min<rlim_t>(wanted, 10240);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
  }
  return limit.rlim_cur;
}

// Waits for the open streams to end within `limit`: -1 when they did, 0 when the time ran out, or
// the stop signal (SIGTERM or SIGINT) that came meanwhile. The signals are blocked and taken by
// sigwait, which has no timeout everywhere, so the wait looks for a pending one between slices.
int drain(brellix::Relay& relay, std::chrono::milliseconds limit, const sigset_t& stop_signals) {
  constexpr auto slice = std::chrono::milliseconds(100);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (relay.wait_streams(std::clamp(left, std::chrono::milliseconds(0), slice))) return -1;
    if (left <= slice) return 0;
    sigset_t pending;
    sigpending(&pending);
    for (int number : {SIGTERM, SIGINT}) {
      if (sigismember(&pending, number) == 1) {
        int taken = 0;
        sigwait(&stop_signals, &taken);
        if (taken != SIGHUP) return taken;
      }
    }
  }
}

std::string admission_text(brellix::Gate gate, size_t callers) {
  switch (gate) {
    case brellix::Gate::Keys:
      return fmt::format("callers must present their own key ({} caller{})", callers, callers == 1 ? "" : "s");
    case brellix::Gate::RelayToken: return "callers must present the relay token";
    case brellix::Gate::RelayKey: return "callers must present the key";
    case brellix::Gate::Anyone: break;
  }
  return "forwarding callers' keys";
}

// "upstream URL (NAME quirks)", or for a routes file each upstream with its name and role.
std::string upstreams_text(const std::vector<brellix::Upstream>& upstreams) {
  if (upstreams.size() == 1 && upstreams.front().name == upstreams.front().host) {
    return fmt::format("upstream {} ({} quirks)", upstreams.front().base_url, upstreams.front().quirks.name);
  }
  std::vector<std::string> parts;
  for (size_t i = 0; i < upstreams.size(); ++i) {
    const brellix::Upstream& upstream = upstreams[i];
    std::string_view role = i == 0                                                 ? "primary"
                            : upstream.role == brellix::UpstreamRole::LongContext ? "long context"
                            : upstream.role == brellix::UpstreamRole::None        ? "own models only"
                                                                                   : "fallback";
    parts.push_back(fmt::format("{} {} ({}, {} quirks)", upstream.name, upstream.base_url, role, upstream.quirks.name));
  }
  return fmt::format("upstreams {}", fmt::join(parts, ", "));
}

int serve(brellix::RelaySettings settings) {
  // Signals are taken by sigwait below. A closed terminal or a log rotator sends SIGHUP; its default
  // action would end the relay without a word, so it is held from the start, then logged and
  // otherwise ignored. SIGTERM and SIGINT keep their default action, ending the process at once,
  // until the first thread starts: a relay stuck before it serves must still stop when told.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  sigset_t stop_signals = hangup;
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit must fail the write that reaches it (the record files handle that), not end
  // the relay.
  signal(SIGXFSZ, SIG_IGN);
#ifdef M_ARENA_MAX
  // Streams allocate little and briefly; an arena per server thread would only hold on to pages.
  mallopt(M_ARENA_MAX, 2);
#endif
#ifdef M_MMAP_THRESHOLD
  // A fixed threshold keeps large blocks (request bodies, their parsed and mapped forms) in their
  // own mappings, handed back the moment they are freed. glibc's sliding threshold would move
  // them into the heap after the first one, where a large request leaves its pages behind.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif

  rlim_t descriptors = raise_descriptor_limit(settings);
  // Under a low limit, some descriptors stay for upstream connections and the log; the oldest
  // idle client connection makes room for a new one.
  settings.max_connections = std::min<size_t>(settings.max_connections, descriptors > 64 ? descriptors - 32 : descriptors / 2);

  brellix::Relay relay(settings);
  auto callers = relay.load_keys();
  if (!callers) {
    fmt::print(stderr, "brellix: {}\n", fmt::join(callers.error().chain(), ": "));
    // An empty keys file is a setting to correct, as a usage error is.
    return callers.error().kind() == varnel::ErrorKind::Empty ? usage_status : 1;
  }
  auto port = relay.bind();
  if (!port) {
    fmt::print(stderr, "brellix: {}\n", port.error().message());
    return 1;
  }
  // After the bind, whose failure the caller's own standard error should still show.
  brellix::RecordFiles files{settings.log_file, settings.usage_file, settings.rotate_bytes, *port,
                             relay.upstream().host};
  if (auto opened = brellix::open_record_files(files); !opened) {
    fmt::print(stderr, "brellix: {}\n", fmt::join(opened.error().chain(), ": "));
    return 1;
  }
  // After the bind: the kernel already queues connections while TLS libraries initialise.
  brellix::init_upstream();
  brellix::log_line(fmt::format("brellix {} listening on http://{}/v1, {}, {}", BRELLIX_VERSION,
                                brellix::listen_text(settings.listen_host, *port), upstreams_text(relay.upstreams()),
                                admission_text(settings.gate(), *callers)));
  if (relay.metrics_port() != 0) {
    brellix::log_line(fmt::format("metrics on http://{}/metrics",
                                  brellix::listen_text(settings.metrics_host, relay.metrics_port())));
  }
  // Replicas behind a balancer each count alone unless they share Redis, and a caller's limit is then
  // per replica: said once, where whoever runs a team relay reads.
  if (settings.redis) {
    brellix::log_line(fmt::format("limits and budgets are counted in {}, shared by every replica using it",
                                  settings.redis->text()));
  } else if (!varnel::is_loopback_host(settings.listen_host)) {
    brellix::log_line("limits and budgets are counted per replica: each replica admits a caller's rpm, tpm and "
                      "token budgets on its own; give --redis URL to share them");
  }

  // Every thread started from here inherits the mask, leaving the signals to sigwait.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::mutex mutex;
  std::condition_variable served_cv;
  bool served = false;
  bool drained = false;
  bool failed = false;
  pthread_t main_thread = pthread_self();
  std::thread server_thread([&] {
    auto all_ended = relay.serve();
    if (!all_ended) {
      // A relay that serves nothing must not look alive: the launcher would keep sending Codex
      // to it. Its end lets the next launch start a new one.
      brellix::log_line(fmt::format("cannot go on serving: {}", all_ended.error().message()));
      pthread_kill(main_thread, SIGTERM);
    }
    std::lock_guard lock(mutex);
    failed = !all_ended;
    drained = all_ended.value_or(false);
    served = true;
    served_cv.notify_all();
  });

  // One line either way; a broken or empty file leaves the callers as they were.
  brellix::KeysWatch keys_watch(settings.keys_file, [&relay](std::string_view why) {
    if (auto keys = relay.load_keys()) {
      brellix::log_line(fmt::format("{}; keys file read again: {} callers", why, *keys));
    } else {
      brellix::log_line(fmt::format("{}; keys file not taken, the callers stay as they were: {}", why,
                                    fmt::join(keys.error().chain(), ": ")));
    }
  });
  const bool keyed = settings.gate() == brellix::Gate::Keys;
  if (keyed) keys_watch.start();

  int signal_number = 0;
  while (true) {
    sigwait(&stop_signals, &signal_number);
    if (signal_number != SIGHUP) break;
    if (!keyed) {
      brellix::log_line("received SIGHUP; it does not stop the relay, which goes on serving");
      continue;
    }
    keys_watch.reload_now("received SIGHUP");
  }
  keys_watch.stop();
  if (signal_number == SIGTERM && settings.drain.count() > 0) {
    // A load balancer sees /readyz fail and sends new requests elsewhere, while the streams open
    // here run to their end, unless a second SIGTERM or a SIGINT says not to wait.
    brellix::log_line(fmt::format("draining on signal {}: open streams have {:g} s to finish", signal_number,
                                  settings.drain.count() / 1000.0));
    relay.drain();
    if (int again = drain(relay, settings.drain, stop_signals); again == 0) {
      brellix::log_line("drain time is up; ending the streams still open");
    } else if (again > 0) {
      brellix::log_line(fmt::format("signal {} during the drain; ending the streams still open", again));
    }
  }
  brellix::log_line(fmt::format("stopping on signal {}", signal_number));
  relay.stop();

  // Open streams end within a tick of the stop; one whose client stopped reading could hold its
  // worker up to the write timeout, which is no reason to outstay the promise of a prompt exit.
  std::unique_lock lock(mutex);
  if (served_cv.wait_for(lock, std::chrono::milliseconds(900), [&] { return served; }) && drained) {
    lock.unlock();
    server_thread.join();
    brellix::log_line("stopped");
    return 0;
  }
  int status = failed ? 1 : 0;
  if (!failed) {
    // Tearing the relay down would wait for those streams' workers.
    brellix::log_line("stopped with streams still writing to clients that stopped reading");
  }
  std::fflush(stdout);
  std::_Exit(status);
}

int keys_command(std::span<const std::string_view> args) {
  auto command = brellix::parse_keys_command(args, brellix::process_env());
  if (!command) {
    fmt::print(stderr, "brellix: {}\nRun 'brellix --help' for usage.\n", command.error().message());
    return usage_status;
  }
  std::string input;
  if (command->kind == brellix::KeysCommand::Kind::Hash) {
    char buffer[4096];
    size_t got = 0;
    while (input.size() < 64 * 1024 && (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, got);
  }
  auto output = brellix::run_keys_command(*command, input);
  if (!output) {
    fmt::print(stderr, "brellix: {}\n", fmt::join(output.error().chain(), ": "));
    return 1;
  }
  fmt::print("{}", *output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "keys") return keys_command(std::span(args).subspan(1));
  auto options = brellix::parse_options(args, brellix::process_env());
  if (!options) {
    fmt::print(stderr, "brellix: {}\nRun 'brellix --help' for usage.\n", options.error().message());
    return usage_status;
  }
  switch (options->mode) {
    case brellix::Mode::Help:
      fmt::print("{}", brellix::usage_text());
      return 0;
    case brellix::Mode::Version:
      fmt::print("brellix {}\n", BRELLIX_VERSION);
      return 0;
    case brellix::Mode::PrintConfig:
      fmt::print("{}", brellix::config_snippet(*options));
      return 0;
    case brellix::Mode::Serve:
      break;
  }
  return serve(*options);
}
