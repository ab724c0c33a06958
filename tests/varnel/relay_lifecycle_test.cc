/*
 * Follows a background relay through its whole life on a port: finding its binary, starting,
 * reusing, replacing, reporting and stopping it, with the pid, JSON and log files that carry its
 * state from one call to the next. The RelayTest fixture points the state directory and PATH into
 * a sandbox, so a start launches a scripted fake whose behaviour is picked through environment
 * variables. Calls run in this process, in forked copies where they must overlap, or through the
 * varnel program itself. Environment changes have to precede request(), which reads the key
 * variable. The waitpid calls after a stop reap relays that are children of the test process.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <type_traits>
#include <list>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.h"
#include "harness.h"
#include "net.h"
#include "platform.h"
#include "process.h"

namespace varnel {
namespace relay_lifecycle_test {

namespace fs = std::filesystem;
using testing::UserHome;
using testing::slurp;

// The .test domain is reserved and belongs to no real host, so a request that slipped out would
// reach nobody.
constexpr const char* kUpstream = "https://api.example.test/v1";
// SetUp unsets this variable, so a test runs without a key until it sets one.
constexpr const char* kKeyEnv = "VARNEL_TEST_KEY";

// Takes the pid from the first line the fake relay writes about itself, which gives a witness
// independent of the pid file. The offset 5 skips "pid: ", and atoi stops at the end of the
// digits. A log that begins otherwise gives nullopt.
std::optional<pid_t> logged_pid(const fs::path& log) {
  std::string text = slurp(log);
  if (!text.starts_with("pid: ")) return std::nullopt;
  return static_cast<pid_t>(std::atoi(text.c_str() + 5));
}

// Runs `call` in a forked copy of this process and hands back the text it returned (a call taking
// an int may also write to that descriptor on its way). The pipe is close-on-exec so relays started
// in the child do not hold it open.
class Forked {
 public:
  template <class F>
  explicit Forked(F call) {
    // The child leaves through _exit, so it runs neither the destructors of its copy of the
    // fixture nor exit handlers, and the sandbox and the test runner's buffered output stay the
    // parent's business.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string text;
      if constexpr (std::is_invocable_v<F, int>) {
        text = call(fds[1]);
      } else {
        text = call();
      }
      (void)write_all(fds[1], text);
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now. If it stayed open, join() would wait for an end of
    // file that could not come, and copies forked later would inherit it too.
    read_end_ = Fd(fds[0]);
  }
  // Two handles on one child would both kill and reap the same pid, so the type can be neither
  // copied nor moved. Collections of it need a container that builds in place and does not
  // relocate, such as std::list.
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  // An assertion that fails leaves the test early, and the child must not outlive it. After join()
  // the pid is -1 and this does nothing; passing -1 to kill would signal every process this user
  // may signal.
  ~Forked() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  /// Whether the child has written or ended within `timeout`.
  bool ready_within(std::chrono::milliseconds timeout) {
    // poll reports a hangup even though only POLLIN is asked for, so a child that ended without
    // writing counts as ready as well. A timeout returns 0.
    pollfd pfd{read_end_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
  }

  std::string line() {
    std::string text;
    char c;
    while (::read(read_end_.get(), &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

  // Reads to the end of file before waiting: a child with more text than the pipe holds would
  // block in its write, and waiting first would then hang both sides. The exchange leaves -1
  // behind so that the destructor skips the reaped pid. Call it once, since waitpid(-1) waits for
  // any child.
  std::string join() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    return text;
  }

 private:
  pid_t pid_ = -1;
  Fd read_end_;
};

// Folds success and failure into one string, so a single comparison covers both and prints
// something readable when it fails. Of an error it shows the outermost message; tests that care
// about the causes compare chain() instead.
std::string outcome(const Result<RelayState>& state) {
  return state ? state->display() : "error: " + state.error().message();
}

std::string outcome(const Result<std::string>& line) { return line ? *line : "error: " + line.error().message(); }

// Polls for up to 200 times 25 ms, which is 5 s, and gives up silently. The caller has to check
// that the file is there.
void wait_for_file(const fs::path& path) {
  for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// Tests in this fixture write state files by hand or let ensure_relay write them, then compare the
// exact text of results and files. Live processes come in two kinds: relays, which TearDown kills
// through their pid files, and decoys, which belong to the list below.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VARNEL_STATE_DIR", sandbox.state.string());
    env.set("HOME", sandbox.home.string());
    // The sandbox comes first so that "brellix" means the fake. The system directories have to
    // follow because the tests and stop_relay run ordinary commands such as sleep, true and kill.
    env.set("PATH", sandbox.bin.string() + ":/usr/bin:/bin");
    // Values from the developer's own shell would otherwise reach the fake relay and change the
    // environment lines it logs.
    for (const char* name : {"FAKE_BRELLIX_MODE", "FAKE_BRELLIX_SHOW_ENV", kKeyEnv, "OPENAI_API_KEY", "BRELLIX_API_KEY"}) {
      env.unset(name);
    }
    sandbox.add_fixture("brellix", "fake_brellix");
    port = testing::free_port();
  }

  // Relays outlive the call that started them; the ones this test started die with it. Decoys are
  // left to their own handles, which reap them; the pid files go so the sandbox signals no stale pid.
  void TearDown() override {
    // With an error code the iterator ends at once when the directory is missing, which is normal
    // for a test that wrote no state. A test that moves VARNEL_STATE_DIR elsewhere has to stop its
    // own relay, as this loop looks only in the sandbox's directory.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sandbox.state, ec)) {
      if (entry.path().extension() != ".pid") continue;
      if (auto pid = read_pid(entry.path()); pid && !is_decoy(*pid)) stop_process(static_cast<pid_t>(*pid));
      fs::remove(entry.path(), ec);
    }
  }

  static void stop_process(pid_t pid) {
    // To kill, 0 means the caller's whole process group and negative numbers mean groups or
    // everything, while 1 is init.
    if (pid <= 1) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  /// A process of the test's own whose pid can stand in the state files without harm.
  uint32_t decoy() {
    // Starts a real "sleep 600": alive, owned by the test and listening on nothing. The program is
    // found through PATH, so a test that narrows PATH has to make its decoys first. The handle
    // moves into the list, which keeps the process known to is_decoy and out of TearDown's kills.
    SpawnSpec job;
    job.program = "sleep";
    job.args = {"600"};
    job.search_path = true;
    decoys.push_back(std::move(*Child::spawn(job)));
    return static_cast<uint32_t>(decoys.back().pid());
  }

  bool is_decoy(uint32_t pid) const {
    for (const auto& child : decoys) {
      if (static_cast<uint32_t>(child.pid()) == pid) return true;
    }
    return false;
  }

  // Resolved as a launch resolves it: the key variable is read now.
  RelayRequest request(std::string upstream = kUpstream, std::string key_env = kKeyEnv,
                       std::optional<std::string> api_key = std::nullopt) const {
    RelayRequest r;
    // A bare name, so ensure_relay has to search for it; a path would skip that search.
    r.relay_bin = "brellix";
    // Upstream and key variable are both given, so the values of the deepseek row do not show up
    // in the state files. With api_key left at nullopt the key comes from the variable as it is at
    // this moment.
    r.provider = *ProviderProfile::resolve(
        {.provider = "deepseek", .upstream = std::move(upstream), .api_key_env = std::move(key_env), .api_key = api_key});
    r.port = port;
    return r;
  }

  // Spells the file name out instead of asking pid_file(), which creates the state directory as a
  // side effect and would check the naming against itself.
  fs::path state_file(const char* extension) const {
    return sandbox.state / fmt::format("brellix-{}.{}", port, extension);
  }

  // The pid file and the pid inside the metadata are set separately, so a test can make them
  // contradict each other. An argument of nullopt leaves an existing file alone; callers that want
  // it gone remove it first.
  void write_state(std::optional<uint32_t> recorded, std::optional<RelayMetadata> metadata) {
    fs::create_directories(sandbox.state);
    if (recorded) {
      ASSERT_TRUE(write_file(state_file("pid"), std::to_string(*recorded)));
    }
    if (metadata) {
      ASSERT_TRUE(write_file(state_file("json"), format_metadata(*metadata)));
    }
  }

  // Members are destroyed in reverse order, so the decoys go first and the sandbox, which holds
  // the directories, goes last.
  UserHome sandbox;
  testing::ScopedEnv env;
  uint16_t port = 0;
  std::list<Child> decoys;
};

TEST(RelayUrl, NormalizesToV1) {
  const std::string base = "http://127.0.0.1:8080";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, base + "/v1"},
      {base + "/", base + "/v1"},
      {base + "///", base + "/v1"},
      {base + "/v1", base + "/v1"},
      {base + "/v1/", base + "/v1"},
      {base + "/api", base + "/api/v1"},
      {base + "/V1", base + "/V1/v1"},
      {base + "/v10", base + "/v10/v1"},
      {" \t\n" + base + "\n ", base + "/v1"},
      {"\u3000https://relay.example.test/x?q=1\u00a0", "https://relay.example.test/x?q=1/v1"},
      {"", "error: relay URL must not be empty"},
      {"   ", "error: relay URL must not be empty"},
      {"///", "error: relay URL must not be empty"},
      {"http://", "error: relay URL must start with http:// or https://"},
      {"https:///", "error: relay URL must start with http:// or https://"},
      {"HTTP://127.0.0.1:8080", "error: relay URL must start with http:// or https://"},
      {"ftp://127.0.0.1", "error: relay URL must start with http:// or https://"},
      {"127.0.0.1:8080", "error: relay URL must start with http:// or https://"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = normalize_relay_base_url(input);
    EXPECT_EQ(url ? *url : "error: " + url.error().message(), expected) << "input: " << input;
  }
}

TEST(RelayMetadataFormat, WritesSixLinesWithoutTrailingNewline) {
  RelayMetadata recorded{4711, 4444, "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY"};
  EXPECT_EQ(format_metadata(recorded),
            "{\n"
            "  \"pid\": 4711,\n"
            "  \"port\": 4444,\n"
            "  \"upstream\": \"https://api.deepseek.com/v1\",\n"
            "  \"api_key_env\": \"DEEPSEEK_API_KEY\"\n"
            "}");

  // A missing pid is written as null, the form of a reservation whose process has not started yet.
  // Quotes, backslashes and control characters below 0x20 are escaped, while 0x7f and é pass
  // through as they are.
  RelayMetadata reserved{std::nullopt, 0, "http://h/\"q\"\\\n\t\x01\x7f/é", ""};
  EXPECT_EQ(format_metadata(reserved),
            "{\n"
            "  \"pid\": null,\n"
            "  \"port\": 0,\n"
            "  \"upstream\": \"http://h/\\\"q\\\"\\\\\\n\\t\\u0001\x7f/é\",\n"
            "  \"api_key_env\": \"\"\n"
            "}");

  for (const auto& metadata : {recorded, reserved}) {
    auto back = parse_metadata(format_metadata(metadata));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->pid, metadata.pid);
    EXPECT_EQ(back->port, metadata.port);
    EXPECT_EQ(back->upstream, metadata.upstream);
    EXPECT_EQ(back->api_key_env, metadata.api_key_env);
  }
}

TEST(RelayMetadataFormat, ARelayOfSeveralUpstreamsNamesThemAndReadsBackTheSame) {
  RelayMetadata recorded{4711, 4444, "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY"};
  // The five values are name, url, key variable, model and role. An upstream that needs no key
  // leaves the third empty.
  recorded.upstreams = {{"deepseek", "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY", "deepseek-v4-pro", "fallback"},
                        {"ollama", "http://localhost:11434/v1", "", "qwen3:8b", "long_context"}};
  recorded.long_context_at = 0.85;
  recorded.key_fingerprint = "0123456789abcdef";
  auto back = parse_metadata(format_metadata(recorded));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->upstreams, recorded.upstreams);
  EXPECT_EQ(back->long_context_at, recorded.long_context_at);
  EXPECT_EQ(back->key_fingerprint, recorded.key_fingerprint);
  // same_routes compares the list of upstreams with its order, the long-context threshold and the
  // key fingerprint. It ignores pid, port and the single upstream with its key variable, as the
  // comparison of two otherwise unlike relays further down shows.
  EXPECT_TRUE(same_routes(*back, recorded));

  // Each difference that the relay read at its start tells two relays apart.
  std::vector<std::function<void(RelayMetadata&)>> changes = {
      [](RelayMetadata& m) { m.upstreams.pop_back(); },
      [](RelayMetadata& m) { std::swap(m.upstreams[0], m.upstreams[1]); },
      [](RelayMetadata& m) { m.upstreams[1].model = "qwen3:14b"; },
      [](RelayMetadata& m) { m.upstreams[1].role = "fallback"; },
      [](RelayMetadata& m) { m.long_context_at.reset(); },
      [](RelayMetadata& m) { m.key_fingerprint = "fedcba9876543210"; },
  };
  // Each change is applied to a fresh copy, so one difference alone has to be enough to tell the
  // two apart.
  for (size_t i = 0; i < changes.size(); ++i) {
    RelayMetadata changed = recorded;
    changes[i](changed);
    EXPECT_FALSE(same_routes(changed, recorded)) << "change " << i;
  }
  // A relay of one upstream keeps no such members, and two of them are alike in this.
  EXPECT_TRUE(same_routes(RelayMetadata{1, 2, "u", "k"}, RelayMetadata{3, 4, "v", "l"}));
  // An error inside a list entry carries the name of the list as context, and one_line() joins the
  // two with a colon.
  auto broken = parse_metadata(R"({"port":1,"upstream":"u","api_key_env":"k","upstreams":[{"name":"a"}]})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().one_line(), "reading `upstreams`: missing field `url`");
}

TEST(RelayMetadataParse, ReadingRules) {
  struct Case {
    std::string text;
    std::string expected;  // "pid port upstream key_env", or the error message
  };
  // An absent pid and a null pid both print as "none", whereas a recorded 0 prints as "0", so the
  // table can tell them apart.
  auto show = [](const Result<RelayMetadata>& m) {
    if (!m) return "error: " + m.error().message();
    return fmt::format("{} {} {} {}", m->pid ? std::to_string(*m->pid) : "none", m->port, m->upstream, m->api_key_env);
  };
  // Unknown fields are skipped, whatever their value, but a repeated top-level name is an error
  // even when the name is unknown. Repeats inside a skipped value are tolerated, as in the "extra"
  // object with two "x". Numbers are checked against the width of the field: 4294967295 is the
  // last valid pid and 65535 the last port. A pid of 0 is accepted here, although read_pid refuses
  // it.
  const std::vector<Case> cases = {
      {R"({"pid":1,"port":2,"upstream":"u","api_key_env":"K"})", "1 2 u K"},
      {" \n\t{ \"api_key_env\" : \"K\" ,\r\n \"upstream\":\"u\", \"port\": 65535, \"pid\": 4294967295 }\n ",
       "4294967295 65535 u K"},
      {R"({"port":2,"upstream":"u","api_key_env":"K"})", "none 2 u K"},
      {R"({"pid":null,"port":2,"upstream":"u","api_key_env":"K"})", "none 2 u K"},
      {R"({"pid":0,"port":0,"upstream":"","api_key_env":""})", "0 0  "},
      {R"({"extra":{"x":1,"x":2},"more":[1,"a"],"port":2,"upstream":"u","api_key_env":"K"})", "none 2 u K"},
      {R"({"pid":1,"upstream":"u","api_key_env":"K"})", "error: missing field `port`"},
      {R"({"pid":1,"port":2,"api_key_env":"K"})", "error: missing field `upstream`"},
      {R"({"pid":1,"port":2,"upstream":"u"})", "error: missing field `api_key_env`"},
      {R"({"pid":1,"pid":1,"port":2,"upstream":"u","api_key_env":"K"})", "error: duplicate field `pid`"},
      {R"({"port":2,"upstream":"u","api_key_env":"K","extra":1,"extra":2})", "error: duplicate field `extra`"},
      {R"({"pid":-1,"port":2,"upstream":"u","api_key_env":"K"})",
       "error: invalid value for `pid`: expected an integer from 0 to 4294967295 or null"},
      {R"({"pid":4294967296,"port":2,"upstream":"u","api_key_env":"K"})",
       "error: invalid value for `pid`: expected an integer from 0 to 4294967295 or null"},
      {R"({"pid":1.5,"port":2,"upstream":"u","api_key_env":"K"})",
       "error: invalid value for `pid`: expected an integer from 0 to 4294967295 or null"},
      {R"({"pid":"1","port":2,"upstream":"u","api_key_env":"K"})",
       "error: invalid value for `pid`: expected an integer from 0 to 4294967295 or null"},
      {R"({"port":65536,"upstream":"u","api_key_env":"K"})",
       "error: invalid value for `port`: expected an integer from 0 to 65535"},
      {R"({"port":2,"upstream":5,"api_key_env":"K"})", "error: invalid type for `upstream`: expected a string"},
      {R"({"port":2,"upstream":"u","api_key_env":null})", "error: invalid type for `api_key_env`: expected a string"},
      {R"([{"port":2,"upstream":"u","api_key_env":"K"}])", "error: invalid type: expected a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_metadata(c.text)), c.expected) << c.text;

  // The reader's own wording is not ours to fix; that these fail is.
  for (std::string text : {"", "not json", R"({"port":2,"upstream":"u","api_key_env":"K"} x)",
                           R"({"port":2,"upstream":"u","api_key_env":"K"}{})", R"({"port":2,)"}) {
    EXPECT_FALSE(parse_metadata(text)) << text;
  }
}

TEST(RelayPid, ReadTable) {
  char pattern[] = "/tmp/varnel-pid-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  fs::path dir = pattern;
  // Outer blanks and one leading plus sign are allowed, and the number must lie from 1 to
  // 2147483647. Anything larger would turn negative as a signed 32-bit pid_t: 4294967295 would
  // become -1, which kill reads as every process it may signal.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"4711", 4711},
      {" \t4711 \n", 4711},
      {"+4711", 4711},
      {"2147483647", 2147483647u},
      // Not process ids: `kill` would take them for the process group or every process.
      {"0", std::nullopt},
      {"2147483648", std::nullopt},
      {"4294967295", std::nullopt},
      {"4294967296", std::nullopt},
      {"4711abc", std::nullopt},
      {"-4711", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"47 11", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(write_file(dir / "p.pid", text));
    EXPECT_EQ(read_pid(dir / "p.pid"), expected) << "content: \"" << text << "\"";
  }
  // A missing file and an unreadable one give the same nullopt as bad content, so callers learn
  // only that there is no usable pid.
  EXPECT_EQ(read_pid(dir / "missing.pid"), std::nullopt);
  EXPECT_EQ(read_pid(dir), std::nullopt);
  fs::remove_all(dir);
}

TEST_F(RelayTest, StateDirIsCreatedWithParentsAndNamesThePortFiles) {
  fs::path nested = sandbox.root / "a" / "b" / "state";
  env.set("VARNEL_STATE_DIR", nested.string());
  // Asking for a path is what creates the directory, together with its missing parents.
  auto pid_path = pid_file(4444);
  ASSERT_TRUE(pid_path) << pid_path.error().message();
  EXPECT_EQ(*pid_path, nested / "brellix-4444.pid");
  EXPECT_EQ(*metadata_file(80), nested / "brellix-80.json");
  EXPECT_EQ(*log_file(65535), nested / "brellix-65535.log");
  EXPECT_TRUE(fs::is_directory(nested));

  env.unset("VARNEL_STATE_DIR");
  // Without the variable the state lives below HOME, and that chain of directories is created in
  // the same way.
  EXPECT_EQ(*state_dir(), sandbox.home / ".local" / "state" / "varnel");
  EXPECT_TRUE(fs::is_directory(sandbox.home / ".local" / "state" / "varnel"));

  // An empty value is used as it stands: the files resolve against the current directory.
  env.set("VARNEL_STATE_DIR", "");
  EXPECT_EQ(*pid_file(4444), fs::path("brellix-4444.pid"));
}

TEST_F(RelayTest, StateDirBlockedByAFileFailsEveryOperationButStatus) {
  // A regular file in the place of a parent directory makes the creation fail for root too, which
  // taking away permissions would not.
  fs::path blocker = sandbox.root / "blocker";
  ASSERT_TRUE(write_file(blocker, "x"));
  fs::path dir = blocker / "state";
  env.set("VARNEL_STATE_DIR", dir.string());

  auto started = ensure_relay(request());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(),
            (std::vector<std::string>{"creating state dir " + dir.string(), "Not a directory (os error 20)"}));
  auto stopped = stop_relay(port);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "creating state dir " + dir.string());

  // Status has no error to return, so without a state directory it answers from the port probe
  // alone.
  EXPECT_EQ(relay_status(port), fmt::format("not running port={}", port));
  testing::Listener listener(port);
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(relay_status(port), fmt::format("running external port={}", port));
}

TEST_F(RelayTest, HomeThatCannotBeResolved) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to a user without an account entry";
  uid_t stranger = 61234;
  // The chosen uid must have no account entry, because otherwise a home directory could still be
  // found there once HOME is of no use.
  ASSERT_EQ(::getpwuid(stranger), nullptr);
  env.unset("VARNEL_STATE_DIR");
  // An empty HOME must count as no home at all, just like an unset one.
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    if (home) {
      env.set("HOME", *home);
    } else {
      env.unset("HOME");
    }
    // Giving up root cannot be undone, so it happens in a forked copy and the test process keeps
    // its rights. The group has to change first, since setgid is no longer permitted once the uid
    // is dropped.
    Forked child([&] {
      if (::setgid(stranger) != 0 || ::setuid(stranger) != 0) return std::string("setuid failed");
      return outcome(ensure_relay(request())) + "\n" + outcome(stop_relay(port)) + "\n" + relay_status(port);
    });
    EXPECT_EQ(child.join(), fmt::format("error: cannot resolve home directory\n"
                                        "error: cannot resolve home directory\n"
                                        "not running port={}",
                                        port));
  }
}

TEST_F(RelayTest, ReadMetadataReportsWhichFileFailed) {
  // A missing file is no error: the result succeeds and holds nullopt. Errors are kept for a file
  // that exists but cannot be read or parsed.
  EXPECT_EQ(read_metadata(port).value(), std::nullopt);

  fs::path path = state_file("json");
  ASSERT_TRUE(write_file(path, "not json"));
  auto garbage = read_metadata(port);
  ASSERT_FALSE(garbage);
  ASSERT_EQ(garbage.error().chain().size(), 2u);
  EXPECT_EQ(garbage.error().chain()[0], "parsing " + path.string());

  ASSERT_TRUE(write_file(path, R"({"pid":1,"port":2,"api_key_env":"K"})"));
  auto missing = read_metadata(port);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), (std::vector<std::string>{"parsing " + path.string(), "missing field `upstream`"}));

  fs::remove(path);
  // A directory under the file's name fails to read whoever runs the test, root included.
  fs::create_directory(path);
  auto unreadable = read_metadata(port);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().chain(),
            (std::vector<std::string>{"reading " + path.string(), path.string() + " is not a regular file"}));
}

TEST_F(RelayTest, ReservationRemovesItsFilesUnlessCommitted) {
  fs::path pid_path = state_file("pid"), metadata_path = state_file("json");
  {
    // The reservation claims the port before a process exists: JSON with a null pid and no pid
    // file yet. record_pid then fills in both files.
    auto reservation = RelayReservation::create(request(), pid_path);
    ASSERT_TRUE(reservation) << reservation.error().message();
    EXPECT_FALSE(fs::exists(pid_path));
    EXPECT_EQ(slurp(metadata_path),
              fmt::format("{{\n  \"pid\": null,\n  \"port\": {},\n  \"upstream\": \"{}\",\n  \"api_key_env\": \"{}\"\n}}",
                          port, kUpstream, kKeyEnv));

    ASSERT_TRUE(reservation->record_pid(4242, request()));
    EXPECT_EQ(slurp(pid_path), "4242");
    EXPECT_EQ(read_metadata(port).value()->pid, 4242u);
    fs::remove(state_file("pid"));  // removed is removed; the guard must not mind
  }
  EXPECT_FALSE(fs::exists(pid_path));
  EXPECT_FALSE(fs::exists(metadata_path));

  {
    auto reservation = RelayReservation::create(request(), pid_path);
    ASSERT_TRUE(reservation);
    ASSERT_TRUE(reservation->record_pid(4242, request()));
    // After the move two objects refer to the same files, but only the new one is committed. The
    // files survive the block only if the emptied one leaves them alone in its destructor.
    RelayReservation moved(std::move(*reservation));
    moved.committed = true;
  }
  EXPECT_EQ(slurp(pid_path), "4242");
  EXPECT_EQ(read_metadata(port).value()->pid, 4242u);
  fs::remove(pid_path);  // no process behind it for the sandbox to kill
}

TEST_F(RelayTest, PortLockExcludesOtherProcessesOnThatPortOnly) {
  auto held = lock_port(port);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(fs::exists(state_file("lock")));
  // A neighbouring port, taken from below at 65535 because adding one would not fit a uint16_t.
  // Its lock is separate, so the child gets it while this process holds the first.
  uint16_t other = port == 65535 ? port - 1 : port + 1;
  Forked child([&] { return lock_port(other) ? std::string("locked") : std::string("failed"); });
  EXPECT_EQ(child.join(), "locked");

  // A forked copy shares the parent's open lock; it must let go of that copy to wait like a stranger.
  Forked waiter([&] {
    ::close(held->get());
    return lock_port(port) ? std::string("locked") : std::string("failed");
  });
  // 300 ms of silence is taken as blocked on the lock. Only then is the lock released, by
  // assigning an empty Fd, which closes the descriptor and lets the waiter finish.
  EXPECT_FALSE(waiter.ready_within(std::chrono::milliseconds(300)));
  held = Fd();
  EXPECT_EQ(waiter.join(), "locked");
}

TEST_F(RelayTest, EnsureRelayDecidesFromFilesAndProbe) {
  // Both pids belong to live processes, so these rows test what the files say and not whether a
  // process has died.
  const uint32_t a = decoy(), b = decoy();
  // The defaults repeat what request() asks for, so each row spells out only the value that
  // differs.
  auto metadata = [&](std::optional<uint32_t> pid, std::string upstream = kUpstream, std::string key_env = kKeyEnv,
                      std::optional<uint16_t> recorded_port = std::nullopt) {
    return RelayMetadata{pid, recorded_port.value_or(port), std::move(upstream), std::move(key_env)};
  };
  const std::string inconsistent =
      fmt::format("error: relay state for port {} is inconsistent; stop the existing relay and retry", port);
  const std::string stale = fmt::format(
      "error: relay on port {0} has an incomplete or stale startup reservation; run `varnel relay stop --port {0}` and "
      "retry",
      port);
  // The old values arrive already quoted and escaped, as the message prints them; the requested
  // ones get their quotes here.
  auto configured_for = [&](std::string_view old_upstream, std::string_view old_key) {
    return fmt::format(
        "error: relay on port {} is configured for upstream {} with API key environment variable {}, not upstream "
        "\"{}\" with \"{}\"; use a different --port or stop the existing relay",
        port, old_upstream, old_key, kUpstream, kKeyEnv);
  };
  struct Row {
    std::string name;
    std::optional<RelayMetadata> metadata;
    std::optional<uint32_t> recorded;
    bool listening;
    std::string expected;
  };
  // The order of the checks shows in the rows. Contradicting pids are reported first, then a
  // different configuration, and only then does it matter whether the port answers: the row with
  // another port inside the file expects the configuration message although nothing listens.
  // Flipping the lowest bit gives a port that differs and stays in range, for example 4445 for
  // 4444. A live process that does not listen is reported as stale and is not replaced.
  const std::vector<Row> rows = {
      {"metadata pid without pid file", metadata(a), std::nullopt, true, inconsistent},
      {"metadata pid contradicts pid file", metadata(a), b, true, inconsistent},
      {"other upstream", metadata(a, "https://old.example.test/\"v1\""), a, true,
       configured_for(R"("https://old.example.test/\"v1\"")", "\"VARNEL_TEST_KEY\"")},
      {"other key variable", metadata(a, kUpstream, "OLD_KEY"), a, true,
       configured_for(fmt::format("\"{}\"", kUpstream), "\"OLD_KEY\"")},
      {"other port inside the file", metadata(a, kUpstream, kKeyEnv, static_cast<uint16_t>(port ^ 1)), a, false,
       configured_for(fmt::format("\"{}\"", kUpstream), "\"VARNEL_TEST_KEY\"")},
      {"managed and listening", metadata(a), a, true, fmt::format("already running (pid={}, port={})", a, port)},
      {"reservation without pid, listening", metadata(std::nullopt), b, true,
       fmt::format("already running (pid={}, port={})", b, port)},
      {"managed but not listening", metadata(a), a, false, stale},
      {"bare reservation, not listening", metadata(std::nullopt), std::nullopt, false, stale},
      {"pid file only, listening", std::nullopt, a, true, fmt::format("already running (pid={}, port={})", a, port)},
      {"nothing recorded, listening", std::nullopt, std::nullopt, true,
       fmt::format("already running (external, port={})", port)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(state_file("pid"));
    fs::remove(state_file("json"));
    write_state(row.recorded, row.metadata);
    // All of these outcomes either reuse what is there or refuse, so both files must come out
    // unchanged.
    const std::string pid_before = slurp(state_file("pid")), metadata_before = slurp(state_file("json"));
    // Lives for one round of the loop, which frees the port before a later row that expects nobody
    // listening.
    std::optional<testing::Listener> listener;
    if (row.listening) {
      ASSERT_TRUE(listener.emplace(port).ok());
    }

    EXPECT_EQ(outcome(ensure_relay(request())), row.expected);
    EXPECT_EQ(slurp(state_file("pid")), pid_before);
    EXPECT_EQ(slurp(state_file("json")), metadata_before);
    // A start creates the log, so its absence shows that no relay was launched.
    EXPECT_FALSE(fs::exists(state_file("log")));
  }
}

TEST_F(RelayTest, StartsOnceThenReusesAndStops) {
  // A pid file left by a relay long gone must not stop the start.
  const uint32_t gone = decoy();
  // Only a pid file is written, without JSON. That alone does not block a start even though its
  // decoy is alive, whereas the same pid with JSON beside it is refused as a stale reservation.
  write_state(gone, std::nullopt);

  auto first = ensure_relay(request());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->kind, RelayState::Kind::Started);
  const uint32_t pid = first->pid.value();
  EXPECT_NE(pid, gone);
  EXPECT_EQ(first->display(), fmt::format("started (pid={}, port={})", pid, port));
  // The relay logs its own pid, so a match proves that the recorded number is the relay itself and
  // not some process in between.
  EXPECT_EQ(logged_pid(state_file("log")), static_cast<pid_t>(pid));
  EXPECT_EQ(slurp(state_file("pid")), std::to_string(pid));
  EXPECT_EQ(slurp(state_file("json")), format_metadata({pid, port, kUpstream, kKeyEnv}));
  EXPECT_TRUE(probe_port(port));
  EXPECT_EQ(relay_status(port), fmt::format("running managed pid={} port={}", pid, port));

  // The marker tells reuse from a restart: a second launch must neither truncate the log nor add
  // to it.
  ASSERT_TRUE(write_file(state_file("log"), slurp(state_file("log")) + "marker\n"));
  const std::string log_before = slurp(state_file("log"));
  EXPECT_EQ(outcome(ensure_relay(request())), fmt::format("already running (pid={}, port={})", pid, port));
  EXPECT_EQ(slurp(state_file("log")), log_before);

  EXPECT_EQ(outcome(stop_relay(port)), fmt::format("stopped pid={} port={}", pid, port));
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  EXPECT_FALSE(probe_port(port));
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));
  // Stopping clears the pid file and the JSON but keeps the log. A second stop then finds nothing
  // and reports that without an error.
  EXPECT_EQ(slurp(state_file("log")), log_before);
  EXPECT_EQ(outcome(stop_relay(port)), fmt::format("not running port={}", port));
  EXPECT_EQ(relay_status(port), fmt::format("not running port={}", port));
}

TEST_F(RelayTest, KeyReachesTheRelayOnlyThroughItsEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> explicit_key;
    std::optional<std::string> key_variable;
    std::string expected_key_lines;
    /// The user's own OPENAI_API_KEY, which the relay must not inherit when it has a key of its own.
    std::optional<std::string> user_openai_key = std::nullopt;
  };
  // A key is handed over under three names: BRELLIX_API_KEY, OPENAI_API_KEY and the provider's own
  // variable. With no key none of them is touched, so the user's OPENAI_API_KEY shows through. An
  // empty variable still counts as a key here and replaces that value with an empty one.
  const std::vector<Case> cases = {
      {"explicit key", "sk-explicit", "sk-from-env",
       "env BRELLIX_API_KEY=sk-explicit\nenv OPENAI_API_KEY=sk-explicit\nenv VARNEL_TEST_KEY=sk-explicit\n"},
      {"key from its variable", std::nullopt, "sk-from-env",
       "env BRELLIX_API_KEY=sk-from-env\nenv OPENAI_API_KEY=sk-from-env\nenv VARNEL_TEST_KEY=sk-from-env\n"},
      {"no key: the inherited environment stands", std::nullopt, std::nullopt,
       "env BRELLIX_API_KEY unset\nenv OPENAI_API_KEY=inherited\nenv VARNEL_TEST_KEY unset\n"},
      {"an empty variable is passed as empty, in place of the user's own key", std::nullopt, "",
       "env BRELLIX_API_KEY=\nenv OPENAI_API_KEY=\nenv VARNEL_TEST_KEY=\n", "sk-user-own-openai"},
  };
  // Names the extra variable the fake prints after its two fixed key lines.
  env.set("FAKE_BRELLIX_SHOW_ENV", kKeyEnv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key_variable) {
      env.set(kKeyEnv, *c.key_variable);
      if (c.user_openai_key) {
        env.set("OPENAI_API_KEY", *c.user_openai_key);
      } else {
        env.unset("OPENAI_API_KEY");
      }
    } else {
      env.unset(kKeyEnv);
      env.set("OPENAI_API_KEY", "inherited");
    }
    // Built inside the loop, after the variables are set, because the key is read while the
    // request is made.
    RelayRequest r = request(kUpstream, kKeyEnv, c.explicit_key);
    auto started = ensure_relay(r);
    ASSERT_TRUE(started) << started.error().message();

    // The whole log is compared, so the argv line also proves that the key is not on the command
    // line, where other users could see it in a process listing.
    EXPECT_EQ(slurp(state_file("log")),
              fmt::format("pid: {}\nargv: --port {} --upstream {}\nenv BRELLIX_PORT={}\nenv BRELLIX_UPSTREAM={}\n{}"
                          "listening on 127.0.0.1:{}\n",
                          *started->pid, port, kUpstream, port, kUpstream, c.expected_key_lines, port));
    // The JSON may name the variable but must not contain the key itself.
    for (const char* key : {"sk-explicit", "sk-from-env"}) {
      EXPECT_EQ(slurp(state_file("json")).find(key), std::string::npos);
    }
    ASSERT_TRUE(stop_relay(port));
    ::waitpid(static_cast<pid_t>(*started->pid), nullptr, 0);
  }
}

TEST_F(RelayTest, ExternalListenerIsReusedAndNeverStopped) {
  testing::Listener listener(port);
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(outcome(ensure_relay(request())), fmt::format("already running (external, port={})", port));
  EXPECT_EQ(relay_status(port), fmt::format("running external port={}", port));
  // Without recorded state the listener is not varnel's, so stop reports nothing running, and the
  // probe after it shows that the listener was left alone.
  EXPECT_EQ(outcome(stop_relay(port)), fmt::format("not running port={}", port));
  EXPECT_TRUE(probe_port(port));
  for (const char* extension : {"pid", "json", "log"}) EXPECT_FALSE(fs::exists(state_file(extension))) << extension;

  // Metadata beside a listener without a pid is state varnel cannot account for.
  write_state(std::nullopt, RelayMetadata{std::nullopt, port, kUpstream, kKeyEnv});
  EXPECT_EQ(outcome(stop_relay(port)),
            fmt::format("error: relay on port {} has managed configuration state but no PID; refusing to clear it while "
                        "the port is active",
                        port));
  EXPECT_TRUE(fs::exists(state_file("json")));
}

TEST_F(RelayTest, RelayThatExitsAtOnce) {
  // The fake ends with status 3 before it listens. The start has to notice the exit, report the
  // status and take back its reservation; the log stays, because the message points to it.
  env.set("FAKE_BRELLIX_MODE", "exit:3");
  EXPECT_EQ(outcome(ensure_relay(request())),
            fmt::format("error: brellix exited immediately with exit status: 3; check {}", state_file("log").string()));
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));
  EXPECT_NE(slurp(state_file("log")).find("argv: --port"), std::string::npos);
}

// A zombie has ended; only its entry waits to be reaped.
bool running(pid_t pid) {
  // The state letter sits two characters after the parenthesis that closes the program name. The
  // search runs from the end because the name may contain parentheses itself. In "42 (sleep) S 1"
  // the last one is at index 9 and the S at 11. Text without a parenthesis counts as not running.
  std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// After a crash, an OOM kill or a reboot the files name a process that is no more: the relay has
// stopped, and neither a stop nor the next launch may be blocked by what it left behind.
TEST_F(RelayTest, RecordedRelayThatIsGoneCountsAsStopped) {
  struct Case {
    std::string name;
    // Returns the pid of a process that has ended and been reaped, or 0 when the setup failed,
    // which the loop checks before going on.
    std::function<uint32_t()> gone_pid;
  };
  const std::vector<Case> cases = {
      {"relay killed from outside",
       [&] {
         auto started = ensure_relay(request());
         if (!started) return 0u;
         // Killed behind varnel's back rather than through stop_relay, so the pid file and the
         // JSON stay as a crash would leave them.
         stop_process(static_cast<pid_t>(*started->pid));
         return *started->pid;
       }},
      {"unrelated process that exited and was reaped",
       [&] {
         auto child = Child::spawn({.program = "true", .search_path = true});
         if (!child) return 0u;
         auto pid = static_cast<uint32_t>(child->pid());
         return child->wait() ? pid : 0u;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each action uses up the leftover state, so each gets a new dead process and new files.
    for (const char* action : {"stop", "launch"}) {
      SCOPED_TRACE(action);
      fs::remove(state_file("pid"));
      fs::remove(state_file("json"));
      uint32_t gone = c.gone_pid();
      ASSERT_NE(gone, 0u);
      // The killed relay left its own files behind and they are used as they are; only the
      // unrelated process needs them written.
      if (!fs::exists(state_file("pid"))) write_state(gone, RelayMetadata{gone, port, kUpstream, kKeyEnv});
      ASSERT_FALSE(probe_port(port));
      EXPECT_EQ(relay_status(port), fmt::format("stale pid={} port={}", gone, port));

      if (std::string_view(action) == "stop") {
        // The answer is "not running" and not "stopped", as there was nothing left to signal, yet
        // both files are cleaned up.
        EXPECT_EQ(outcome(stop_relay(port)), fmt::format("not running port={}", port));
        EXPECT_FALSE(fs::exists(state_file("pid")));
        EXPECT_FALSE(fs::exists(state_file("json")));
        EXPECT_EQ(relay_status(port), fmt::format("not running port={}", port));
        continue;
      }
      auto started = ensure_relay(request());
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(started->display(), fmt::format("started (pid={}, port={})", *started->pid, port));
      EXPECT_NE(*started->pid, gone);
      EXPECT_TRUE(probe_port(port));
      EXPECT_EQ(slurp(state_file("json")), format_metadata({*started->pid, port, kUpstream, kKeyEnv}));
      ASSERT_EQ(outcome(stop_relay(port)), fmt::format("stopped pid={} port={}", *started->pid, port));
      ::waitpid(static_cast<pid_t>(*started->pid), nullptr, 0);
    }
  }
}

// A pid is reused once its process is gone; a pid file written an hour before its process started
// cannot be that process's, so nothing may signal it.
TEST_F(RelayTest, ProcessYoungerThanItsPidFileIsNeverSignalled) {
  const uint32_t stranger = decoy();
  auto write_old_state = [&] {
    fs::remove(state_file("pid"));
    fs::remove(state_file("json"));
    write_state(stranger, RelayMetadata{stranger, port, kUpstream, kKeyEnv});
    // The time is moved back after the files are written, since writing would reset it. A relay's
    // pid is recorded after the relay has started, so a process younger than the file must be a
    // different one that got the same number.
    fs::last_write_time(state_file("pid"), fs::file_time_type::clock::now() - std::chrono::hours(1));
  };

  write_old_state();
  EXPECT_EQ(outcome(stop_relay(port)), fmt::format("not running port={}", port));
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));
  EXPECT_TRUE(running(static_cast<pid_t>(stranger)));

  write_old_state();
  auto started = ensure_relay(request());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->kind, RelayState::Kind::Started);
  EXPECT_NE(*started->pid, stranger);
  // A new relay has taken over the port by now, and the stranger has to survive both that start
  // and the stop that follows.
  EXPECT_TRUE(running(static_cast<pid_t>(stranger)));
  ASSERT_TRUE(stop_relay(port));
  ::waitpid(static_cast<pid_t>(*started->pid), nullptr, 0);
  EXPECT_TRUE(running(static_cast<pid_t>(stranger)));

  // With the port held by someone, the state is kept rather than guessed at.
  write_old_state();
  testing::Listener listener(port);
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(outcome(stop_relay(port)),
            fmt::format("error: recorded relay pid={} is not running, yet port {} is in use; preserving relay state",
                        stranger, port));
  EXPECT_TRUE(fs::exists(state_file("pid")));
  EXPECT_TRUE(fs::exists(state_file("json")));
  EXPECT_TRUE(running(static_cast<pid_t>(stranger)));
}

// The relay outlives the terminal it was started from and holds the provider key: it gets nothing
// of varnel's but its three standard streams, sits in a session of its own, and its state is private.
TEST_F(RelayTest, RelayInheritsOnlyTheStandardStreamsAndItsStateIsPrivate) {
  // The directory does not exist yet, so varnel has to create it and its permissions are varnel's
  // own choice. TearDown does not look there, which is why this test stops its relay itself.
  const fs::path state = sandbox.root / "fresh" / "state";
  env.set("VARNEL_STATE_DIR", state.string());
  env.set("FAKE_BRELLIX_SHOW_FDS", "1");
  // A mask of 022 would let through 0755 and 0644, so the private modes checked below cannot come
  // from a strict mask in the developer's shell.
  const mode_t old_mask = ::umask(022);
  // Not close-on-exec, as a descriptor varnel was handed by its own parent would be.
  const int stray = ::open("/dev/null", O_RDONLY);
  // If a standard stream were closed, open would return a number from 0 to 2, and the stray could
  // not be told from the streams the relay is meant to have.
  ASSERT_GT(stray, 2);
  auto started = ensure_relay(request());
  ::close(stray);
  ::umask(old_mask);
  ASSERT_TRUE(started) << started.error().message();

  const fs::path log = state / fmt::format("brellix-{}.log", port);
  std::string text = slurp(log);
  // The expected text covers three things at once: no descriptor above 2, standard input from
  // /dev/null, and a session of the relay's own, which detaches it from the terminal.
  EXPECT_NE(text.find("\nfds: 0 1 2\nstdin: /dev/null\nsession leader: yes\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(outcome(stop_relay(port)), fmt::format("stopped pid={} port={}", *started->pid, port));
  ::waitpid(static_cast<pid_t>(*started->pid), nullptr, 0);
}

// The relay enforces the key it was started with; once the key in the variable changes, the next
// launch must give the port a relay holding the new one.
TEST_F(RelayTest, ChangedKeyRestartsTheManagedRelay) {
  env.set(kKeyEnv, "sk-first");
  auto first = ensure_relay(request());
  ASSERT_TRUE(first) << first.error().message();
  const uint32_t first_pid = *first->pid;

  // The same key again is no reason to restart, and replaced stays empty.
  auto same = ensure_relay(request());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->display(), fmt::format("already running (pid={}, port={})", first_pid, port));
  EXPECT_FALSE(same->replaced);

  // A launch without a key does not count as a changed key; the running relay is reused with the
  // one it has.
  env.unset(kKeyEnv);
  auto keyless = ensure_relay(request());
  ASSERT_TRUE(keyless) << keyless.error().message();
  EXPECT_EQ(keyless->display(), fmt::format("already running (pid={}, port={})", first_pid, port));

  env.set(kKeyEnv, "sk-second");
  auto second = ensure_relay(request());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->kind, RelayState::Kind::Started);
  EXPECT_NE(*second->pid, first_pid);
  // replaced carries the pid of the relay that had to go, so the caller can tell a restart from a
  // first start.
  EXPECT_EQ(second->replaced, first_pid);
  ::waitpid(static_cast<pid_t>(first_pid), nullptr, 0);
  EXPECT_FALSE(running(static_cast<pid_t>(first_pid)));
  EXPECT_NE(slurp(state_file("log")).find("env BRELLIX_API_KEY=sk-second\n"), std::string::npos);
  // The expected JSON is built from pid, port, upstream and variable name alone, so the new key
  // leaves no mark in the file.
  EXPECT_EQ(slurp(state_file("json")), format_metadata({*second->pid, port, kUpstream, kKeyEnv}));
  EXPECT_EQ(outcome(ensure_relay(request())), fmt::format("already running (pid={}, port={})", *second->pid, port));
  ASSERT_TRUE(stop_relay(port));
  ::waitpid(static_cast<pid_t>(*second->pid), nullptr, 0);
}

TEST_F(RelayTest, UnreadableMetadataBlocksStartsUntilAStopClearsIt) {
  fs::create_directories(sandbox.state);
  ASSERT_TRUE(write_file(state_file("pid"), "garbage"));
  ASSERT_TRUE(write_file(state_file("json"), "{ not json"));
  // Metadata that cannot be parsed might describe a live relay, so the start refuses instead of
  // overwriting it.
  auto blocked = ensure_relay(request());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "parsing " + state_file("json").string());

  // Stop is the way out: it removes the broken JSON and leaves the pid file, which names no
  // process. The start that follows succeeds because "garbage" reads as no pid.
  EXPECT_EQ(outcome(stop_relay(port)), fmt::format("not running port={}", port));
  EXPECT_FALSE(fs::exists(state_file("json")));
  EXPECT_EQ(slurp(state_file("pid")), "garbage");

  auto started = ensure_relay(request());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->kind, RelayState::Kind::Started);
}

TEST_F(RelayTest, RelayBesideTheExecutableWinsOverPath) {
  auto self = platform::executable_path();
  ASSERT_TRUE(self);
  // The link is placed next to the test executable, outside the sandbox, so the pid in its name
  // keeps runs at the same time from colliding.
  const std::string name = fmt::format("brellix-beside-{}", ::getpid());
  const fs::path beside = self->parent_path() / name;
  fs::create_symlink(testing::fixture_path("fake_brellix"), beside);
  // The same name exists on PATH too, which makes it visible which of the two places wins.
  sandbox.add_fixture(name, "fake_brellix");
  // Removes the link even when an assertion leaves the test early. The test deletes it once
  // itself, and removing a missing file is no error.
  struct RemoveBeside {
    fs::path path;
    ~RemoveBeside() { fs::remove(path); }
  } cleanup{beside};

  EXPECT_EQ(resolve_relay_bin(name).value(), beside);
  fs::remove(beside);
  EXPECT_EQ(resolve_relay_bin(name).value(), sandbox.bin / name);
  // A path is looked up as a path, never beside the executable.
  EXPECT_EQ(resolve_relay_bin((sandbox.bin / name).string()).value(), sandbox.bin / name);

  auto missing = resolve_relay_bin("no\"such-relay");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{"brellix binary \"no\\\"such-relay\" not found beside varnel or in PATH; install "
                                      "brellix or set --relay-bin",
                                      "cannot find binary path"}));

  RelayRequest r = request();
  r.relay_bin = "no-relay";
  auto started = ensure_relay(r);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "brellix binary \"no-relay\" not found beside varnel or in PATH; install brellix or set --relay-bin");
  EXPECT_FALSE(fs::exists(state_file("json")));
}

TEST_F(RelayTest, FailedStartsLeaveNoStateBehind) {
  auto self = platform::executable_path();
  ASSERT_TRUE(self);
  const fs::path not_runnable = self->parent_path() / fmt::format("brellix-noexec-{}", ::getpid());
  // Written without execute permission, which stops root as well. The lookup still finds the file
  // beside the executable, so the failure comes from starting it and not from searching.
  ASSERT_TRUE(write_file(not_runnable, "#!/bin/sh\n"));
  struct RemoveFile {
    fs::path path;
    ~RemoveFile() { fs::remove(path); }
  } cleanup{not_runnable};

  RelayRequest not_runnable_request = request();
  not_runnable_request.relay_bin = not_runnable.filename().string();
  EXPECT_EQ(ensure_relay(not_runnable_request).error().chain(),
            (std::vector<std::string>{"starting " + not_runnable.string(), "Permission denied (os error 13)"}));
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));
  EXPECT_TRUE(fs::is_regular_file(state_file("log")));  // kept for whoever looks into the failure

  fs::remove(state_file("log"));
  // A directory in the place of the log makes creating the log fail. The reservation has to be
  // cleared on this path too.
  fs::create_directories(state_file("log"));
  EXPECT_EQ(ensure_relay(request()).error().chain(),
            (std::vector<std::string>{"creating relay log " + state_file("log").string(),
                                      state_file("log").string() + " is not a regular file"}));
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));
}

TEST_F(RelayTest, StopWithoutAKillCommandKeepsTheState) {
  // Made before PATH is narrowed, because sleep is found through PATH.
  const uint32_t pid = decoy();
  write_state(pid, RelayMetadata{pid, port, kUpstream, kKeyEnv});
  // The sandbox's directory holds no kill command, and stop_relay signals by running one. As the
  // signal was not sent, the process may still be alive and its state must stay.
  env.set("PATH", sandbox.bin.string());
  EXPECT_EQ(stop_relay(port).error().chain(),
            (std::vector<std::string>{"running kill -TERM", "No such file or directory (os error 2)"}));
  EXPECT_EQ(slurp(state_file("pid")), std::to_string(pid));
  EXPECT_TRUE(fs::exists(state_file("json")));
}

// Collects what is written to this process's standard output while it lives.
class CapturedStdout {
 public:
  // Swaps descriptor 1 itself and not just the C stream, so output of child processes is caught as
  // well. The flush comes first so that text buffered earlier still goes to the old place.
  explicit CapturedStdout(fs::path path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = Fd(::dup(STDOUT_FILENO));
    Fd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ::dup2(file.get(), STDOUT_FILENO);
  }
  ~CapturedStdout() { restore(); }
  // Ends the capture before reading, which also flushes what is still buffered. Output after this
  // call goes to the real stream again.
  std::string text() {
    restore();
    return slurp(path_);
  }

 private:
  void restore() {
    // Runs from both text() and the destructor; the emptied saved_ makes the second run do
    // nothing.
    if (!saved_) return;
    std::fflush(stdout);
    ::dup2(saved_.get(), STDOUT_FILENO);
    saved_ = Fd();
  }
  fs::path path_;
  Fd saved_;
};

TEST_F(RelayTest, PrintConfigPassesTheRelayOutputThrough) {
  env.set(kKeyEnv, "sk-print");
  ProviderProfile provider = request().provider;
  {
    CapturedStdout out(sandbox.root / "print.out");
    auto printed = print_relay_config("brellix", provider);
    // Fetched before the assertions so that a failure message reaches the real output and not the
    // capture file.
    std::string text = out.text();
    ASSERT_TRUE(printed) << printed.error().message();
    EXPECT_NE(text.find(fmt::format("argv: --print-config --upstream {}\nenv BRELLIX_PORT unset\nenv BRELLIX_UPSTREAM={}\n"
                                    "env BRELLIX_API_KEY=sk-print\nenv OPENAI_API_KEY=sk-print\n",
                                    kUpstream, kUpstream)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("upstream = \"{}\"", kUpstream)), std::string::npos) << text;
  }
  {
    // The fake prints its configuration and then exits with 2. The output must still arrive, and
    // the status comes back as an error.
    env.set("FAKE_BRELLIX_MODE", "print-fail:2");
    CapturedStdout out(sandbox.root / "print.out");
    auto printed = print_relay_config("brellix", provider);
    std::string text = out.text();
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().chain(), std::vector<std::string>{"brellix --print-config exited with exit status: 2"});
    EXPECT_NE(text.find("[model_providers.brellix]"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(state_file("log")));
}

TEST_F(RelayTest, ConcurrentStartsOnOnePortStartOneRelay) {
  // The relay takes 400 ms to listen, which keeps the first start busy while the others arrive.
  // Without the port lock several of them would find the port free and each start a relay.
  env.set("FAKE_BRELLIX_MODE", "slow-listen:400");
  std::list<Forked> launches;
  for (int i = 0; i < 4; ++i) launches.emplace_back([&] { return outcome(ensure_relay(request())); });
  std::vector<std::string> results;
  for (auto& launch : launches) results.push_back(launch.join());

  auto pid = read_pid(state_file("pid"));
  ASSERT_TRUE(pid);
  const std::string started = fmt::format("started (pid={}, port={})", *pid, port);
  const std::string reused = fmt::format("already running (pid={}, port={})", *pid, port);
  // Of the four launches one starts the relay, and three wait and then find it running under the
  // same pid.
  EXPECT_EQ(std::count(results.begin(), results.end(), started), 1) << ::testing::PrintToString(results);
  EXPECT_EQ(std::count(results.begin(), results.end(), reused), 3) << ::testing::PrintToString(results);
}

TEST_F(RelayTest, StopWaitsForAStartInProgress) {
  env.set("FAKE_BRELLIX_MODE", "slow-listen:800");
  Forked start([&] { return outcome(ensure_relay(request())); });
  // The pid file appears before the relay listens, so from here on the start is known to be
  // halfway and the stop is launched into the middle of it.
  wait_for_file(state_file("pid"));
  ASSERT_TRUE(fs::exists(state_file("pid")));
  Forked stop([&] { return outcome(stop_relay(port)); });

  std::string started = start.join();
  std::string stopped = stop.join();
  // The pid file is gone after the stop, so the pid comes from the log.
  auto pid = logged_pid(state_file("log"));
  ASSERT_TRUE(pid);
  EXPECT_EQ(started, fmt::format("started (pid={}, port={})", *pid, port));
  EXPECT_EQ(stopped, fmt::format("stopped pid={} port={}", *pid, port));
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));
}

TEST_F(RelayTest, SlowRelayThatNeverListensIsKilled) {
  if (testing::quick_run()) GTEST_SKIP() << "waits out the 10 s deadline";
  env.set("FAKE_BRELLIX_MODE", "never-listen");
  EXPECT_EQ(outcome(ensure_relay(request())),
            fmt::format("error: brellix did not become healthy on port {} within 10s; check {}", port,
                        state_file("log").string()));
  EXPECT_FALSE(fs::exists(state_file("pid")));
  EXPECT_FALSE(fs::exists(state_file("json")));
  auto pid = logged_pid(state_file("log"));
  ASSERT_TRUE(pid);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still answer with
  // success, so the relay must have been killed and reaped.
  EXPECT_NE(::kill(*pid, 0), 0);
}

TEST_F(RelayTest, SlowRelayIgnoringTermKeepsItsState) {
  if (testing::quick_run()) GTEST_SKIP() << "waits out the 10 s deadline";
  env.set("FAKE_BRELLIX_MODE", "ignore-term");
  auto started = ensure_relay(request());
  ASSERT_TRUE(started) << started.error().message();
  // Stop gives up after the deadline and does not resort to SIGKILL. The files stay, so status
  // still sees a managed relay and a later stop can find it; TearDown kills it in the end.
  EXPECT_EQ(outcome(stop_relay(port)),
            fmt::format("error: relay pid={} did not release port {} within 10s; preserving relay state",
                        *started->pid, port));
  EXPECT_EQ(slurp(state_file("pid")), std::to_string(*started->pid));
  EXPECT_TRUE(fs::exists(state_file("json")));
  EXPECT_EQ(relay_status(port), fmt::format("running managed pid={} port={}", *started->pid, port));
}

TEST_F(RelayTest, VarnelLaunchesTogetherShareOneRelayThatOutlivesThem) {
  sandbox.add_fixture("codex", "fake_codex");
  sandbox.set_env("DEEPSEEK_API_KEY", "sk-shared");
  sandbox.set_env("FAKE_BRELLIX_MODE", "slow-listen:300");
  const std::string port_text = std::to_string(port);
  EXPECT_EQ(sandbox.run({"relay", "status", "--port", port_text}).out, fmt::format("not running port={}\n", port));

  std::list<Forked> launches;
  for (int i = 0; i < 3; ++i) {
    launches.emplace_back([&] {
      auto result = sandbox.run({"run", "--provider", "deepseek", "--port", port_text, "--print-codex-command",
                                 "--relay-bin", (sandbox.bin / "brellix").string()});
      // The exit status goes into the same string as the relay line, so the counts below also
      // require that each launch ended with 0.
      return fmt::format("{} {}", result.status, testing::relay_line(result));
    });
  }
  std::vector<std::string> lines;
  for (auto& launch : launches) lines.push_back(launch.join());

  // The three varnel processes have ended by now, yet the pid file still names the relay, and the
  // status below finds it listening.
  auto pid = read_pid(state_file("pid"));
  ASSERT_TRUE(pid);
  const std::string started = fmt::format("0 relay     started (pid={}, port={})", *pid, port);
  const std::string reused = fmt::format("0 relay     already running (pid={}, port={})", *pid, port);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), started), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), reused), 2) << ::testing::PrintToString(lines);

  EXPECT_EQ(sandbox.run({"relay", "status", "--port", port_text}).out,
            fmt::format("running managed pid={} port={}\n", *pid, port));
  auto stopped = sandbox.run({"relay", "stop", "--port", port_text});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, fmt::format("stopped pid={} port={}\n", *pid, port));
  EXPECT_EQ(sandbox.run({"relay", "status", "--port", port_text}).out, fmt::format("not running port={}\n", port));
}

TEST_F(RelayTest, VarnelRelayConfigShowsTheRelayOutputThenItsFailure) {
  sandbox.set_env("FAKE_BRELLIX_MODE", "print-fail:2");
  // Named by path: a real relay built beside varnel would win over the stand-in on PATH.
  auto result = sandbox.run({"relay-config", "--provider", "deepseek", "--relay-bin", (sandbox.bin / "brellix").string()});
  // varnel exits with its own status 1; the relay's 2 appears only in the message. The relay's
  // output comes through on standard output before that.
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("argv: --print-config --upstream https://api.deepseek.com/v1\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.err, "Error: brellix --print-config exited with exit status: 2\n");
}


// Each state a port can be in, as `relay status --json` prints it. The plain line beside it stays
// what `relay status` always printed.
TEST_F(RelayTest, StatusJsonNamesEachStateOfThePort) {
  // The wait matters: without it the ended process would stay as a zombie and its pid would still
  // exist.
  auto gone_pid = [] {
    auto child = Child::spawn({.program = "true", .search_path = true});
    auto pid = static_cast<uint32_t>(child->pid());
    (void)child->wait();
    return pid;
  };
  const uint32_t gone = gone_pid();
  const uint32_t live = decoy();
  struct Case {
    std::string state;
    std::optional<uint32_t> recorded;
    std::optional<RelayMetadata> metadata;
    bool listening;
    std::optional<uint32_t> pid;
    bool with_metadata_fields;
    bool started_known;
    std::string plain;
  };
  const RelayMetadata ours{std::nullopt, port, kUpstream, kKeyEnv};
  auto with_pid = [&](uint32_t pid) { RelayMetadata m = ours; m.pid = pid; return m; };
  const std::string p = std::to_string(port);
  // The JSON tells apart what the plain line lumps together: a live process that does not listen
  // is "starting" here but "stale" in the plain text, and a bare reservation is "starting" against
  // "not running". When the two pids differ, the one from the pid file is printed. A start time is
  // expected just in the rows whose pid file names a live process.
  const std::vector<Case> cases = {
      {"free", std::nullopt, std::nullopt, false, std::nullopt, false, false, "not running port=" + p},
      {"external", std::nullopt, std::nullopt, true, std::nullopt, false, false, "running external port=" + p},
      {"running", live, with_pid(live), true, live, true, true, fmt::format("running managed pid={} port={}", live, p)},
      {"stale", gone, with_pid(gone), false, gone, true, false, fmt::format("stale pid={} port={}", gone, p)},
      {"stale", gone, std::nullopt, false, gone, false, false, fmt::format("stale pid={} port={}", gone, p)},
      {"starting", std::nullopt, ours, false, std::nullopt, true, false, "not running port=" + p},
      {"starting", live, with_pid(live), false, live, true, true, fmt::format("stale pid={} port={}", live, p)},
      {"inconsistent", live, with_pid(gone), false, live, true, true, fmt::format("stale pid={} port={}", live, p)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.plain);
    fs::remove(state_file("pid"));
    fs::remove(state_file("json"));
    write_state(c.recorded, c.metadata);
    std::optional<testing::Listener> listener;
    if (c.listening) {
      ASSERT_TRUE(listener.emplace(port).ok());
    }

    EXPECT_EQ(relay_status(port), c.plain);
    auto printed = nlohmann::json::parse(relay_status_json(port));
    EXPECT_EQ(printed["state"], c.state);
    EXPECT_EQ(printed["port"], port);
    // Fields without a value are compared with null, the form the one-line test below shows in
    // full.
    EXPECT_EQ(printed["pid"], c.pid ? nlohmann::json(*c.pid) : nlohmann::json(nullptr));
    EXPECT_EQ(printed["upstream"], c.with_metadata_fields ? nlohmann::json(kUpstream) : nlohmann::json(nullptr));
    EXPECT_EQ(printed["api_key_env"], c.with_metadata_fields ? nlohmann::json(kKeyEnv) : nlohmann::json(nullptr));
    if (c.started_known) {
      // The decoy started moments ago; its start time reads back as a UTC time close to now.
      ASSERT_TRUE(printed["started_at"].is_string());
      // Cleared first because strptime sets only the parts it parses. timegm then reads them as
      // UTC, where mktime would apply the local time zone.
      std::tm parts{};
      std::string text = printed["started_at"];
      ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr) << text;
      auto started = std::chrono::system_clock::from_time_t(::timegm(&parts));
      EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - started), std::chrono::minutes(5)) << text;
    } else {
      EXPECT_TRUE(printed["started_at"].is_null());
    }
  }

  fs::remove(state_file("pid"));
  // Broken metadata does not make status fail: the JSON names the state "unreadable", and the
  // plain line goes by the port alone.
  ASSERT_TRUE(write_file(state_file("json"), "not json"));
  EXPECT_EQ(nlohmann::json::parse(relay_status_json(port))["state"], "unreadable");
  EXPECT_EQ(relay_status(port), "not running port=" + p);
}

TEST_F(RelayTest, VarnelRelayStatusJsonIsOneObjectOnOneLine) {
  const std::string port_text = std::to_string(port);
  write_state(std::nullopt, RelayMetadata{std::nullopt, port, kUpstream, kKeyEnv});
  auto result = sandbox.run({"relay", "status", "--port", port_text, "--json"});
  EXPECT_EQ(result.status, 0);
  // The text is compared exactly, which fixes the order of the fields and the single line break at
  // the end. The doubled braces are how fmt writes a literal one.
  EXPECT_EQ(result.out, fmt::format(R"({{"state":"starting","port":{},"pid":null,"upstream":"{}","api_key_env":"{}",)"
                                    R"("started_at":null}})"
                                    "\n",
                                    port, kUpstream, kKeyEnv));
  EXPECT_EQ(sandbox.run({"relay", "stop", "--port", port_text, "--json"}).status, 2) << "stop takes no --json";
}

}  // namespace relay_lifecycle_test
}  // namespace varnel
