// varnel under load, after faults and around secrets: many launches at once on one port, starts and
// stops interleaved, concurrent profile saves, processes killed at bad moments, unusable state
// directories, and an API key that must reach the relay and Codex only through their environment.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "files.h"
#include "harness.h"
#include "net.h"
#include "platform.h"
#include "process.h"
#include "relay.h"

namespace varnel {
namespace reliability_test {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::relay_line;
using testing::slurp;
using testing::UserHome;
using Clock = std::chrono::steady_clock;

// The kernel ends each argument in this file with a NUL byte, so reading up to '\0' gives one word
// at a time, and arguments with spaces stay whole. A process that is gone, a zombie or a kernel
// thread gives an empty vector, which callers must check before they touch argv[0].
std::vector<std::string> proc_cmdline(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::vector<std::string> words;
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  return words;
}

// A zombie has ended; only its entry waits to be reaped.
bool running(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and brackets.
  // Searching from the end finds the bracket that closes it: in "42 (a) b) S 1" the state is the S
  // two places after the last one. A missing file, for a process already gone, has returned false
  // above.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Live relay processes (stand-in or real) serving `port`, from the process table.
std::set<pid_t> relays_on(uint16_t port) {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "net". Only all-digit names are processes, and
    // std::stoi below would throw on the others.
    if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t pid = std::stoi(name);
    auto argv = proc_cmdline(pid);
    // A process can end between the directory listing and this read, which leaves argv empty, so
    // that test has to come before argv[0] is used.
    if (argv.empty() || fs::path(argv[0]).filename().string().find("brellix") == std::string::npos) continue;
    auto at = std::ranges::find(argv, "--port");
    // The word after --port is compared as a whole, so a relay on port 40001 is not taken for one
    // on 4000. The test for a following word keeps at[1] inside the vector when --port comes last.
    if (at != argv.end() && at + 1 != argv.end() && at[1] == std::to_string(port) && running(pid)) found.insert(pid);
  }
  return found;
}

// Polls every 20 ms and asks once more after the time is up, so a condition that turns true during
// the last sleep still counts and even a zero limit gets one check. After the first true the
// predicate is not called again, which matters for predicates with an effect, such as the waitpid
// one further down.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (done()) return true;
  }
  return done();
}

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.add_fixture("codex", "fake_codex");
    sandbox.add_fixture("brellix", "fake_brellix");
    sandbox.set_env("DEEPSEEK_API_KEY", "sk-test");
  }

  void TearDown() override {
    // Relays whose files a test removed are not found by the sandbox's own clean-up.
    for (pid_t pid : relays_on(port)) ::kill(pid, SIGKILL);
  }

  std::vector<std::string> launch_args() const {
    return {"run",          "--provider", "deepseek", "--port", std::to_string(port), "--codex-bin",
            (sandbox.bin / "codex").string(), "--relay-bin", (sandbox.bin / "brellix").string()};
  }
  // With port 4000, "pid" gives brellix-4000.pid in the state directory. The lock, metadata and
  // log of the same port differ only in the extension.
  fs::path state_file(std::string_view extension) const {
    return sandbox.state / fmt::format("brellix-{}.{}", port, extension);
  }

  // What the port's files and listener say while no varnel holds the port's lock: nothing at all,
  // or a pid file and metadata naming the same live, listening relay. Empty when that holds.
  std::string settled_state_fault() const {
    // The check may come before anything has made the directory, and O_CREAT on the lock makes the
    // file but not its parent.
    fs::create_directories(sandbox.state);
    // An flock belongs to the open file description, so a child that inherited this descriptor
    // would go on holding the lock after this function returns. O_CLOEXEC prevents that for the
    // programs other test threads start meanwhile. LOCK_EX then waits for the present holder, and
    // the lock must last until the final check below.
    Fd lock(::open(state_file("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return "cannot take the port lock";
    bool has_pid = fs::exists(state_file("pid"));
    bool has_metadata = fs::exists(state_file("json"));
    bool listening = probe_port(port);
    // Without a pid file the other two traces must be missing as well: metadata left alone is half
    // a clean-up, and a listener left alone is a relay that nothing records.
    if (!has_pid) {
      if (has_metadata || listening) return fmt::format("no pid file, metadata={} listening={}", has_metadata, listening);
      return "";
    }
    if (!has_metadata) return "pid file without metadata";
    auto pid = read_pid(state_file("pid"));
    auto metadata = parse_metadata(slurp(state_file("json")));
    if (!pid || !metadata) return "unreadable pid file or metadata";
    if (metadata->pid != pid) return "metadata names another pid";
    // Both halves are needed. A busy port alone could belong to some other process, and a live pid
    // alone could be a relay that has not begun to listen.
    if (!listening || !running(static_cast<pid_t>(*pid))) return fmt::format("pid {} recorded but not serving", *pid);
    return "";
  }

  UserHome sandbox;
  uint16_t port = testing::free_port();
};

TEST_F(Reliability, SixteenLaunchesAtOnceStartOneRelay) {
  sandbox.set_env("FAKE_BRELLIX_MODE", "slow-listen:300");
  // Every launch rewrites the model catalog that the Codex of another launch may be reading.
  const fs::path catalog = sandbox.state / fmt::format("models-deepseek-{}.json", port);
  // The reader loops until this turns false, so it has to be cleared before reader.get(), which
  // would otherwise wait forever.
  std::atomic<bool> launching = true;
  auto reader = std::async(std::launch::async, [&] {
    int torn = 0;
    while (launching) {
      // With exceptions turned off, parse returns a discarded value for bad JSON. A catalog that
      // does not exist yet is passed over, while one that opens but is empty or cut short counts
      // as torn.
      if (std::ifstream in{catalog}; in && nlohmann::json::parse(in, nullptr, false).is_discarded()) ++torn;
    }
    return torn;
  });
  std::vector<std::future<RunResult>> launches;
  // std::launch::async gives every launch a thread of its own. Without it the library may put the
  // call off until get(), and the launches would then run one after another.
  for (int i = 0; i < 16; ++i) launches.push_back(std::async(std::launch::async, [&] { return sandbox.run(launch_args()); }));
  std::vector<RunResult> results;
  for (auto& launch : launches) results.push_back(launch.get());
  launching = false;
  EXPECT_EQ(reader.get(), 0);

  auto pid = read_pid(state_file("pid"));
  ASSERT_TRUE(pid);
  // Counts how often each relay line was printed. Since the pid is part of the line, the
  // comparison below demands one start and fifteen reuses, sixteen in all, that name the same
  // relay as the pid file.
  std::map<std::string, int> lines;
  for (const auto& result : results) {
    EXPECT_EQ(result.status, 0) << result.err;
    ++lines[relay_line(result)];
  }
  EXPECT_EQ(lines, (std::map<std::string, int>{{fmt::format("relay     started (pid={}, port={})", *pid, port), 1},
                                                {fmt::format("relay     already running (pid={}, port={})", *pid, port), 15}}));
  // The output alone would not show a second relay that was started, lost the race and stayed
  // alive. The process table does.
  EXPECT_EQ(relays_on(port), std::set<pid_t>{static_cast<pid_t>(*pid)});
}

TEST_F(Reliability, InterleavedStartsAndStopsOnlyEverLeaveSettledStates) {
  // A fixed number of operations, not a rate: a busy machine only makes the test slower. The time cap
  // only ends the loop early, so that a hang shows up as the faults it leaves, not a stuck run.
  const int rounds = testing::quick_run() ? 3 : 8;
  const auto cap = Clock::now() + std::chrono::seconds(120);
  std::atomic<int> operations = 0;
  std::vector<std::future<std::vector<std::string>>> workers;
  for (int worker = 0; worker < 8; ++worker) {
    workers.push_back(std::async(std::launch::async, [&, worker] {
      std::vector<std::string> faults;
      for (int round = 0; round < rounds && Clock::now() < cap; ++round) {
        // Worker 0 launches in round 0 and stops in round 1, and worker 1 does the reverse. With
        // eight workers, each round number has four launches and four stops, though workers drift
        // apart and need not be in the same round. Eight full rounds make 64 operations, three
        // make 24.
        bool start = (worker + round) % 2 == 0;
        auto result = start ? sandbox.run(launch_args()) : sandbox.run({"relay", "stop", "--port", std::to_string(port)});
        ++operations;
        // A stop that finds no relay must also exit with 0, because other workers may have stopped
        // it first.
        if (result.status != 0) faults.push_back(fmt::format("{} exited {}: {}", start ? "launch" : "stop", result.status, result.err));
        // Runs while other workers are still busy. The port lock inside the check is what makes
        // the files and the listener comparable at that moment.
        if (auto fault = settled_state_fault(); !fault.empty()) faults.push_back(fault);
      }
      return faults;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), std::vector<std::string>{});
  RecordProperty("operations", operations.load());

  auto status = sandbox.run({"relay", "status", "--port", std::to_string(port)});
  // Which operation came last is up to the scheduler, so a relay may or may not be left. Either is
  // accepted, provided that the status command agrees with the process table.
  auto live = relays_on(port);
  if (live.empty()) {
    EXPECT_EQ(status.out, fmt::format("not running port={}\n", port));
  } else {
    // Must stop the test when it fails, since the next line speaks of the first entry as the only
    // one.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(status.out, fmt::format("running managed pid={} port={}\n", *live.begin(), port));
  }
}

TEST_F(Reliability, ConcurrentProfileSavesNeverTearTheFile) {
  std::atomic<bool> writing = true;
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> torn;
    while (writing) {
      // Until the first save has finished there may be no file, and its absence is not a torn
      // write.
      if (!fs::exists(sandbox.config)) continue;
      auto parsed = ConfigFile::from_toml(slurp(sandbox.config));
      if (!parsed) torn.push_back(parsed.error().message());
    }
    return torn;
  });
  // The second and third rounds save the same sixteen names again, so they rewrite profiles that
  // are already there as well as adding any that are absent.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<RunResult>> saves;
    for (int i = 0; i < 16; ++i) {
      saves.push_back(std::async(std::launch::async, [&, i] {
        // Profile p7 is always saved with model m7. The shared number is what lets the last check
        // of this test notice a mix of two saves.
        return sandbox.run({fmt::format("p{}", i), "config", "--provider", "deepseek", "--model", fmt::format("m{}", i)});
      }));
    }
    for (auto& save : saves) {
      auto result = save.get();
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
  writing = false;
  EXPECT_EQ(reader.get(), std::vector<std::string>{});

  auto config = ConfigFile::from_toml(slurp(sandbox.config));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->profiles.empty());
  // For model "m7", dropping the first letter and putting "p" in front gives "p7", the name it
  // must be stored under. A profile without a model turns into plain "p" and fails too. The test
  // looks at whichever profiles are left and does not require all sixteen.
  for (const auto& [name, profile] : config->profiles) EXPECT_EQ("p" + profile.model.value_or("?").substr(1), name);
}

// For tests that kill processes they did not start directly. As a child subreaper this process
// becomes the parent of orphaned descendants, so it can wait for them and remove their entries.
class ReliabilityReaping : public Reliability {
 protected:
  void SetUp() override {
    Reliability::SetUp();
    // Processes orphaned here (varnel killed, relays of ended launches) come to this test to be
    // reaped; this machine's init leaves them as zombies, which `kill` still reaches.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void reap(pid_t pid) {
    // The bounded wait comes first because waitpid without WNOHANG would block for as long as the
    // process lives. A zombie already counts as not running, so this ends before the entry is
    // collected.
    ASSERT_TRUE(eventually([&] { return !running(pid); }));
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(ReliabilityReaping, VarnelKilledDuringTheHealthWait) {
  // The relay has to be slow to listen, so that varnel is still waiting for it when the kill
  // arrives.
  sandbox.set_env("FAKE_BRELLIX_MODE", "slow-listen:4000");
  const std::string p = std::to_string(port);
  // sh leaves varnel running in the background and says its pid.
  auto args = launch_args();
  // sh takes the word after the script as $0, here the varnel binary, and the rest as "$@", which
  // are the launch arguments. The redirections keep varnel's own output out of the result, so the
  // echoed pid is all there is to parse.
  args.insert(args.begin(), {"-c", "\"$0\" \"$@\" >/dev/null 2>&1 </dev/null & echo $!", testing::varnel_binary().string()});
  pid_t varnel = std::stoi(sandbox.run_program("/bin/sh", args).out);
  // The pid file is the sign that varnel has started the relay. Its pid is noted before the kill
  // because the later stop must name that same process.
  ASSERT_TRUE(eventually([&] { return read_pid(state_file("pid")).has_value(); }));
  auto relay = static_cast<pid_t>(*read_pid(state_file("pid")));
  ::kill(varnel, SIGKILL);
  // Waits until varnel is really gone, so that the next launch meets what it left behind and not a
  // process still ending.
  reap(varnel);

  // The relay of the killed launch is neither adopted nor replaced. The launch fails and names the
  // command that clears the port, and the stop below is that command.
  auto stale = sandbox.run(launch_args());
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err, fmt::format("Error: relay on port {0} has an incomplete or stale startup reservation; run "
                                   "`varnel relay stop --port {0}` and retry\n",
                                   port));
  auto stop = sandbox.run({"relay", "stop", "--port", p});
  EXPECT_EQ(stop.out, fmt::format("stopped pid={} port={}\n", relay, port));
  // After the stop the orphaned relay is a child of this process, and its entry stays in the
  // process table until it is collected here.
  reap(relay);
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));

  // The delay would otherwise apply to the relay of the next launch as well.
  sandbox.unset_env("FAKE_BRELLIX_MODE");
  auto again = sandbox.run(launch_args());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(relay_line(again), fmt::format("relay     started (pid={}, port={})", *read_pid(state_file("pid")), port));
}

TEST_F(ReliabilityReaping, RelayKilledFromOutside) {
  const std::string p = std::to_string(port);
  ASSERT_EQ(sandbox.run(launch_args()).status, 0);
  auto relay = static_cast<pid_t>(read_pid(state_file("pid")).value_or(0));
  // A missing pid file gives 0, and kill with pid 0 signals the caller's whole process group, the
  // test included. The assertion keeps that from happening.
  ASSERT_GT(relay, 0);
  ::kill(relay, SIGKILL);
  // Until the entry is collected its pid still answers kill, and the relay could pass for a live
  // one in the status query below.
  reap(relay);

  // The dead relay's files do not stand in the way: the next launch starts a new one.
  EXPECT_EQ(sandbox.run({"relay", "status", "--port", p}).out, fmt::format("stale pid={} port={}\n", relay, port));
  auto launch = sandbox.run(launch_args());
  EXPECT_EQ(launch.status, 0) << launch.err;
  auto second = static_cast<pid_t>(read_pid(state_file("pid")).value_or(0));
  EXPECT_NE(second, relay);
  EXPECT_EQ(relay_line(launch), fmt::format("relay     started (pid={}, port={})", second, port));
  EXPECT_EQ(relays_on(port), std::set<pid_t>{second});

  // Nor do they make a stop fail: it clears them.
  ::kill(second, SIGKILL);
  reap(second);
  // The wording is that of a port without a relay, since nothing was left to stop, yet both files
  // must be gone afterwards.
  auto stop = sandbox.run({"relay", "stop", "--port", p});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, fmt::format("not running port={}\n", port));
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));
}

// A launch that leads its own process group, as a shell's job does, takes the terminal's signals:
// Ctrl-C (SIGINT) and a closed window (SIGHUP) go to the whole group. The relay it started serves
// other sessions and must not go with it.
TEST_F(ReliabilityReaping, TerminalSignalsToTheLaunchSpareTheRelay) {
  const fs::path real_relay = testing::varnel_binary().parent_path() / "brellix";
  if (!fs::exists(real_relay)) GTEST_SKIP() << "the relay is not built beside varnel";
  const fs::path codex_running = sandbox.root / "codex-running";
  // Codex keeps running through Ctrl-C, as the real one does while it asks what to do; its catalog
  // and help queries answer at once.
  const fs::path codex = sandbox.bin / "codex-waits";
  // The marker file is written after the trap, so once it exists Ctrl-C is already ignored. An
  // ignored signal stays ignored across exec, so the sleep that replaces the shell ignores it too.
  // Catalog and help queries leave through the first exec and never create the marker.
  std::ofstream(codex) << "#!/bin/sh\nif [ \"$1\" = debug ] || [ \"$1\" = --help ]; then exec \"" << testing::fixture_path("fake_codex").string()
                       << "\" \"$@\"; fi\ntrap '' INT\n: > \"" << codex_running.string() << "\"\nexec sleep 60\n";
  fs::permissions(codex, fs::perms::owner_all);

  std::vector<std::string> words = {testing::varnel_binary().string(), "run", "--provider", "deepseek", "--port",
                                    std::to_string(port), "--codex-bin", codex.string()};
  std::vector<std::string> env = sandbox.environment();
  const fs::path err = sandbox.root / "varnel.err";
  // Parent and child both call setpgid, because either may run first. Whichever wins, the group
  // exists before the parent sends a signal to -varnel.
  pid_t varnel = ::fork();
  if (varnel == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(log, 2);
    // execve wants arrays of pointers that end in a null pointer. The pointers lead into `words`
    // and `env`, which must not change or go away before the call.
    std::vector<char*> argv, envp;
    for (auto& word : words) argv.push_back(word.data());
    for (auto& entry : env) envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(varnel, 0);
  ::setpgid(varnel, varnel);
  // A failure is only noted here and asserted after the clean-up. An ASSERT at this point would
  // return with the launch and its children still running.
  bool codex_started = eventually([&] { return fs::exists(codex_running); }, std::chrono::seconds(20));
  auto relay = static_cast<pid_t>(read_pid(state_file("pid")).value_or(0));
  if (codex_started && relay > 0) {
    ::kill(-varnel, SIGINT);
    // The pause gives the group time to react to SIGINT. If that signal ended varnel, the exit
    // status would say so before SIGHUP could arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(-varnel, SIGHUP);
  }
  // Whatever happened, nothing of the launch's group may outlive the test.
  int status = 0;
  // WNOHANG makes waitpid return 0 while varnel runs, and its pid once it has ended and been
  // collected. If it never ends, SIGKILL follows and the status then fails the SIGHUP check. The
  // last kill to the group takes what varnel left in it, such as the sleeping Codex.
  if (!eventually([&] { return ::waitpid(varnel, &status, WNOHANG) == varnel; })) {
    ::kill(-varnel, SIGKILL);
    ::waitpid(varnel, &status, 0);
  }
  ::kill(-varnel, SIGKILL);
  ASSERT_TRUE(codex_started) << testing::slurp(err);
  ASSERT_GT(relay, 0);
  // Requires SIGHUP in particular: varnel must have survived the SIGINT meant for Codex and then
  // died of the closed window, not returned an ordinary exit code.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;

  // The launch was given a group of its own but stayed in the test's session, so a different
  // session id shows that the relay was moved to another one. Signals for the launch's group then
  // do not reach it.
  EXPECT_NE(::getsid(relay), ::getsid(0));
  EXPECT_NE(::getpgid(relay), varnel);
  // A relay that took either signal would be gone within this time.
  EXPECT_FALSE(eventually([&] { return !running(relay); }, std::chrono::seconds(1)));
  EXPECT_TRUE(probe_port(port));
  EXPECT_EQ(sandbox.run({"relay", "status", "--port", std::to_string(port)}).out,
            fmt::format("running managed pid={} port={}\n", relay, port));
  EXPECT_EQ(sandbox.run({"relay", "stop", "--port", std::to_string(port)}).out,
            fmt::format("stopped pid={} port={}\n", relay, port));
}

// The key lives in the user's environment, not in varnel's files: after it changes, the next launch
// must leave the port with a relay that forwards requests carrying the new key.
TEST_F(Reliability, ChangedKeyIsServedFromTheNextLaunchOn) {
  const fs::path real_relay = testing::varnel_binary().parent_path() / "brellix";
  if (!fs::exists(real_relay)) GTEST_SKIP() << "the relay is not built beside varnel";
  const uint16_t upstream_port = testing::free_port();
  const fs::path received = sandbox.root / "upstream-requests.txt";
  auto upstream = Child::spawn({.program = testing::fixture_path("fake_responses").string(),
                                .args = {std::to_string(upstream_port), received.string(), "hello"}});
  ASSERT_TRUE(upstream) << upstream.error().message();
  ASSERT_TRUE(eventually([&] { return probe_port(upstream_port); }));

  // All three launches use this one command line. The value of the variable is the sole difference
  // between them, so a restart can only come from the key.
  const std::vector<std::string> launch = {"run", "--provider", "custom", "--upstream",
                                           fmt::format("http://127.0.0.1:{}/v1", upstream_port), "--api-key-env",
                                           "VARNEL_RELAY_KEY", "--model", "m", "--port", std::to_string(port),
                                           "--codex-bin", (sandbox.bin / "codex").string()};
  sandbox.set_env("VARNEL_RELAY_KEY", "sk-first");
  auto first = sandbox.run(launch);
  ASSERT_EQ(first.status, 0) << first.err;
  auto first_pid = read_pid(state_file("pid")).value_or(0);

  sandbox.set_env("VARNEL_RELAY_KEY", "sk-second");
  auto second = sandbox.run(launch);
  ASSERT_EQ(second.status, 0) << second.err;
  auto second_pid = read_pid(state_file("pid")).value_or(0);
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(relay_line(second),
            fmt::format("relay     restarting pid={} on port {}: it holds another API key", first_pid, port));
  // relay_line gives the restart notice for this launch, so the line about the new relay is
  // searched for in the whole error output.
  EXPECT_NE(second.err.find(fmt::format("relay     started (pid={}, port={})\n", second_pid, port)), std::string::npos)
      << second.err;
  // Both keys begin with "sk-", so one search of the metadata covers the old and the new one.
  EXPECT_EQ(slurp(state_file("json")).find("sk-"), std::string::npos);
  // The relay now holds the key the variable holds, and is kept.
  auto third = sandbox.run(launch);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(relay_line(third), fmt::format("relay     already running (pid={}, port={})", second_pid, port));

  // What Codex sends: the key from the variable as its bearer token.
  const std::string body = R"({"model":"m","input":"hi","stream":true})";
  // "Connection: close" asks the relay to end the connection after its answer, which is how the
  // read loop below knows the reply is complete. Content-Length is taken from the body itself, so
  // the two stay in step when the body is edited.
  const std::string request = fmt::format(
      "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-second\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(write_all(sock.get(), request));
  std::string reply;
  char buffer[4096];
  // The answer may arrive in several pieces, so the loop collects until the relay closes, a read
  // fails or ten seconds pass in silence.
  for (pollfd pfd{sock.get(), POLLIN, 0}; ::poll(&pfd, 1, 10000) > 0;) {
    ssize_t n = ::read(sock.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 300);
  // A 200 shows that the relay accepted the request, and this shows that the upstream got the new
  // key with it. Header names ignore case, hence the two spellings of the first letter.
  EXPECT_THAT(slurp(received), ::testing::ContainsRegex("[Aa]uthorization: Bearer sk-second\r\n"));
  ASSERT_EQ(sandbox.run({"relay", "stop", "--port", std::to_string(port)}).status, 0);
}

TEST_F(Reliability, UnusableStateDirectoryFailsWithItsContext) {
  // Permissions do not stop root, so things in the way stand for a read-only or broken directory.
  struct Case {
    std::string name;
    std::function<void(UserHome&, uint16_t)> arrange;
    std::string context;  // {state} and {port} are filled in
    std::string cause;
  };
  const Case cases[] = {
      {"state dir is a file", [](UserHome& s, uint16_t) { std::ofstream(s.state) << "x"; },
       "creating state dir {state}", "Not a directory (os error 20)"},
      {"a parent is a file",
       [](UserHome& s, uint16_t) {
         std::ofstream(s.root / "blocker") << "x";
         // The state directory is placed below a plain file, so creating it fails on the parent
         // and not on the last part of the path.
         s.set_env("VARNEL_STATE_DIR", (s.root / "blocker" / "state").string());
       },
       "creating state dir {state}", "Not a directory (os error 20)"},
      {"lock file is a directory",
       [](UserHome& s, uint16_t p) { fs::create_directories(s.state / fmt::format("brellix-{}.lock", p)); },
       "opening relay lock {state}/brellix-{port}.lock", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage done by one case is not undone, so every case starts from a new home.
    UserHome fresh;
    fresh.add_fixture("codex", "fake_codex");
    fresh.add_fixture("brellix", "fake_brellix");
    // Saves the profile that the third command below starts from. It has to come before the
    // damage, so that the commands under test are the first to meet it.
    ASSERT_EQ(fresh.run({"deepseek", "config", "--port", std::to_string(port)}).status, 0);
    c.arrange(fresh, port);
    const std::string state = c.name == "a parent is a file" ? (fresh.root / "blocker" / "state").string()
                                                              : fresh.state.string();
    std::string context = c.context;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{state}", state}, {"{port}", std::to_string(port)}}) {
      // Replaces every occurrence. For port 4000, "{state}/brellix-{port}.lock" becomes the state
      // path followed by "/brellix-4000.lock". The loop ends because the inserted values do not
      // contain the placeholder they replace.
      for (size_t at; (at = context.find(key)) != std::string::npos;) context.replace(at, key.size(), value);
    }
    const std::string expected = fmt::format("Error: {}\n\nCaused by:\n    {}\n", context, c.cause);
    // A direct run, a stop and a launch from the saved profile must all fail with the same text,
    // whichever way they come to the state directory.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"run", "--provider", "deepseek", "--port", std::to_string(port), "--print-codex-command"},
             {"relay", "stop", "--port", std::to_string(port)},
             {"deepseek", "--port", std::to_string(port), "--print-codex-command"}}) {
      SCOPED_TRACE(args[0]);
      auto result = fresh.run(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, expected);
    }
    // The status query answers anyway, counting the pid as absent.
    auto status = fresh.run({"relay", "status", "--port", std::to_string(port)});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, fmt::format("not running port={}\n", port));
  }
}

// One HTTP request to the relay, as Codex would send it; gives whatever came back.
std::string post_to_relay(uint16_t port, const std::string& key) {
  // An empty result means that connecting or writing failed, or that nothing came back in time.
  // Any answer, an HTTP error included, is a non-empty string.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  // The key is put into the body as well as the Authorization header, so a relay that wrote either
  // of them to its log would be caught by the file search.
  std::string body = R"({"model":"deepseek-chat","stream":true,"input":"say )" + key + R"("})";
  std::string request = fmt::format(
      "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      key, body.size(), body);
  if (!write_all(fd.get(), request)) return "";
  std::string reply;
  char buffer[4096];
  pollfd wait{fd.get(), POLLIN, 0};
  while (::poll(&wait, 1, 10000) > 0) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

TEST_F(Reliability, TheKeyIsInNoArgumentFileOrOutput) {
  const fs::path real_relay = testing::varnel_binary().parent_path() / "brellix";
  const bool real = fs::is_regular_file(real_relay);
  const std::string relay_bin = real ? real_relay.string() : (sandbox.bin / "brellix").string();
  const std::string p = std::to_string(port);
  // The relay's upstream is a closed loopback port: a request fails there instead of leaving the machine.
  const std::string upstream = fmt::format("http://127.0.0.1:{}/v1", testing::free_port());
  sandbox.set_env("FAKE_CODEX_RECORD", (sandbox.root / "codex-argv.jsonl").string());
  sandbox.set_env("VARNEL_RELAY_BIN", relay_bin);

  struct Source {
    std::string name;
    std::string key;
    std::vector<std::string> option;
  };
  std::vector<std::string> outputs;
  std::vector<std::string> relay_argv;
  // The two keys differ, so a leak in the second pass cannot be mistaken for something left over
  // from the first.
  for (const auto& source : {Source{"environment", "sk-from-env-5f1c9d", {}},
                             Source{"--api-key", "sk-from-option-8e2b7a", {"--api-key", "sk-from-option-8e2b7a"}}}) {
    SCOPED_TRACE(source.name);
    sandbox.set_env("DEEPSEEK_API_KEY", source.name == "environment" ? source.key : "");
    // Takes the list by value and adds the key option, if this source has one. The "secret"
    // profile commands do not go through it and never carry the key as an argument.
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), source.option.begin(), source.option.end());
      return args;
    };
    // The order matters: the profile named "secret" is saved before the three entries that use it.
    // Exit codes are not checked in the loop, as the list also has launches that cannot succeed,
    // such as the one with a Codex path that does not exist. Error messages must be free of the
    // key too.
    const std::vector<std::vector<std::string>> runs = {
        with({"run", "--provider", "deepseek", "--upstream", upstream, "--port", p, "--print-codex-command"}),
        with({"run", "--provider", "deepseek", "--upstream", upstream, "--port", p}),
        with({"run", "--provider", "deepseek", "--upstream", upstream, "--port", p, "--codex-bin", "/nonexistent/codex"}),
        with({"run", "--provider", "deepseek", "--upstream", "http://127.0.0.1:1/v1", "--port", p}),
        with({"run", "--provider", "deepseek", "--upstream", upstream, "--no-start-relay", "--print-codex-command"}),
        with({"run", "--provider", "deepseek", "--relay-url", "http://127.0.0.1:1", "--print-codex-command"}),
        with({"relay-config", "--provider", "deepseek", "--upstream", upstream}),
        {"secret", "config", "--provider", "deepseek", "--upstream", upstream, "--port", p},
        {"secret", "--print-codex-command"},
        {"secret"},
        {"secret", "config", "--show"},
    };
    for (const auto& args : runs) {
      auto result = sandbox.run(args);
      outputs.push_back(fmt::format("{} -> {}{}", fmt::join(args, " "), result.out, result.err));
      EXPECT_EQ(result.out.find(source.key), std::string::npos) << fmt::format("{}", fmt::join(args, " "));
      EXPECT_EQ(result.err.find(source.key), std::string::npos) << fmt::format("{}", fmt::join(args, " "));
    }
    auto relay = read_pid(state_file("pid"));
    ASSERT_TRUE(relay);
    // Read from the running process and not from varnel's output, because the process table is
    // where other programs would see the arguments.
    relay_argv = proc_cmdline(static_cast<pid_t>(*relay));
    EXPECT_EQ(fmt::format("{}", fmt::join(relay_argv, " ")).find(source.key), std::string::npos);
    if (real) {
      // The upstream port is closed, so this cannot be a real completion, but the relay must still
      // answer. It comes before the file search so that the relay has handled the key by then.
      EXPECT_NE(post_to_relay(port, source.key), "");
    }

    // Searches every regular file below the sandbox root, the recorded Codex arguments among them.
    // This happens while the relay is still up, before the stop can remove any of its files.
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.root)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(slurp(entry.path()).find(source.key), std::string::npos) << entry.path();
    }
    // The next pass then starts a new relay with its own key instead of meeting this one.
    EXPECT_EQ(sandbox.run({"relay", "stop", "--port", p}).status, 0);
  }
  ASSERT_FALSE(relay_argv.empty());
  EXPECT_EQ(fs::path(relay_argv[0]).filename(), "brellix");
  // The checks above looked at real output: launches ran and the relay logged the requests.
  EXPECT_NE(slurp(sandbox.root / "codex-argv.jsonl").find("model_provider"), std::string::npos);
  if (real) {
    EXPECT_NE(slurp(state_file("log")).find("/v1/responses"), std::string::npos) << slurp(state_file("log"));
  }
}

// A listener that the account `uid` owns, in one of the ways a socket can take 127.0.0.1, reporting
// every byte it receives.
class OwnedListener {
 public:
  // Forks a child that gives up root for `uid`, binds and listens. The `ready` pipe carries one
  // byte once it is listening, and the `got` pipe carries all that clients send. If a pipe cannot
  // be made the object stays as initialised, with ok() false and no child.
  OwnedListener(uid_t uid, uint16_t port, int family, const char* address) {
    int ready[2], got[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(got, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(got[0]);
      // Groups go first and the user last, because a process that has given up root may no longer
      // change its groups. If any step fails the child exits, so it never listens as the wrong
      // user.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
      int fd = ::socket(family, SOCK_STREAM, 0);
      int yes = 1, no = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_storage storage{};
      socklen_t length;
      if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof *in;
      } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
      }
      // Exiting closes the child's end of `ready` with nothing written, and the parent reads that
      // as failure.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      // Serves one connection at a time and reads it until the peer closes. The loop has no way
      // out, so the child ends only when the destructor kills it.
      for (;;) {
        int connection = ::accept(fd, nullptr, nullptr);
        char buffer[4096];
        for (ssize_t n; connection >= 0 && (n = ::read(connection, buffer, sizeof buffer)) > 0;) {
          (void)!::write(got[1], buffer, static_cast<size_t>(n));
        }
        if (connection >= 0) ::close(connection);
      }
    }
    ::close(ready[1]);
    ::close(got[1]);
    char c = 0;
    // Gives 1 when the child is listening and 0 when it died first. The end of file can only
    // arrive because the parent has just closed its own copy of the write end.
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    // The child keeps the other end open for as long as it lives, so a blocking read in received()
    // would hang once the pipe was empty. The descriptor is therefore made non-blocking.
    received_ = Fd(got[0]);
    ::fcntl(received_.get(), F_SETFL, O_NONBLOCK);
  }
  ~OwnedListener() {
    // pid_ is -1 when no child was made, and kill with -1 would signal every process the caller
    // may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  std::string received() {
    std::string text;
    char buffer[4096];
    // Takes what is in the pipe and stops when it is empty. Bytes are handed out once, so a second
    // call gives only what has arrived since.
    for (ssize_t n; (n = ::read(received_.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  Fd received_;
};

TEST_F(Reliability, AnotherUsersListenerOnThePortNeverGetsTheKey) {
  // Only root can turn the forked child into another account.
  if (::getuid() != 0) GTEST_SKIP() << "needs to listen as another user";
  const uid_t other = 65534;
  const std::string key = "sk-not-for-nobody-41d2";
  sandbox.set_env("DEEPSEEK_API_KEY", key);
  const fs::path record = sandbox.root / "codex-argv.jsonl";
  sandbox.set_env("FAKE_CODEX_RECORD", record.string());
  struct Kind {
    int family;
    const char* address;
  };
  for (auto kind : {Kind{AF_INET, "127.0.0.1"}, Kind{AF_INET, "0.0.0.0"}, Kind{AF_INET6, "::ffff:127.0.0.1"},
                    Kind{AF_INET6, "::"}}) {
    SCOPED_TRACE(kind.address);
    // Assigns the fixture's own member, so that launch_args() and state_file() speak of the port
    // the listener is about to take.
    port = testing::free_port();
    // Stores the port in the profile while it is still free. The second of the two launches below
    // reaches the listener through that profile.
    ASSERT_EQ(sandbox.run({"deepseek", "config", "--port", std::to_string(port)}).status, 0);
    OwnedListener listener(other, port, kind.family, kind.address);
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(platform::loopback_listener_owner(port), other);
    for (const auto& args : {launch_args(), std::vector<std::string>{"deepseek", "--port", std::to_string(port)}}) {
      auto result = sandbox.run(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, fmt::format("Error: port {} is held by a listener that belongs to another user; refusing "
                                        "to send it the API key\n",
                                        port));
    }
    // The catalog query may have run beside the refused relay start; no Codex session did.
    EXPECT_TRUE(testing::codex_launches(record).empty());
    EXPECT_FALSE(fs::exists(state_file("json")));
    // Read after both launches, so it covers whatever either of them sent. Other bytes, such as a
    // probe, would be allowed, but the key would not.
    EXPECT_EQ(listener.received().find(key), std::string::npos);

    // The same socket of this user's own is told apart: it is an external relay, not a stranger.
    uint16_t own_port = testing::free_port();
    // Uses the same address form on a second port with the test's own account, so a lookup that
    // gave the other account for everything would fail here.
    OwnedListener own(::getuid(), own_port, kind.family, kind.address);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(platform::loopback_listener_owner(own_port), ::getuid());
  }
}

}  // namespace reliability_test
}  // namespace varnel
