// A relay serving a team: its listener, callers' keys and their limits, health, drain and metrics,
// each through the real executable.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "keys_table.h"
#include "nginx_front.h"
#include "raw_http.h"
#include "relay_process.h"
#include "usage_windows.h"
#include "waiting.h"

namespace brellix::testing {
namespace team_relay_test {

using nlohmann::json;
using namespace std::chrono_literals;

// The one key the relay itself presents upstream. Tests compare it with the Authorization header
// the fake upstream received, and try it as a caller's key, which must be refused.
const std::string upstream_key = "sk-upstream-team-7c41";

// Builds the smallest streaming Responses body used here: one user message holding one text part.
// The extra braces around the message and around its content part make one-element arrays, while
// the brace pairs inside become object members.
std::string model_request(const std::string& model = "m1") {
  return json{{"model", model},
              {"stream", true},
              {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "hi"}}}}}}}}
      .dump();
}

// A stream that reports `input` prompt tokens, of which 3 cached, and 5 output tokens.
Reply answer_with_usage(int input) {
  // The figures are fixed so that sums can be checked by hand: answer_with_usage(11) reports 11
  // tokens in, 3 of them cached, and 5 out, which is 16 tokens spent and not 19.
  json usage = {{"prompt_tokens", input}, {"completion_tokens", 5}, {"prompt_tokens_details", {{"cached_tokens", 3}}}};
  // The usage travels in a last chunk of its own with empty choices, after the chunk that carries
  // the text, as Chat Completions streams send it.
  return stream({delta_chunk({{"role", "assistant"}, {"content", "ok"}}, "stop"),
                 json{{"choices", json::array()}, {"usage", usage}}});
}

// A keys file made by the relay's own `keys add`, and the keys it printed.
struct Team {
  // Must stay declared before path, because members are initialised in order of declaration and
  // path is built from this directory.
  TempDir dir{std::filesystem::temp_directory_path().string()};
  std::string path = dir.file("keys");
  std::map<std::string, std::string> keys;

  // Appends a caller to the keys file and returns the plain key. A failure is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and the key is then
  // empty. Zero for rpm or streams gives the caller no number of their own. The argument order
  // differs from add_key, which takes admin before the two numbers.
  std::string add(const std::string& name, uint32_t rpm = 0, bool admin = false, uint32_t streams = 0) {
    auto key = add_key(path, name, admin, rpm, streams);
    EXPECT_TRUE(key) << key.error().message();
    keys[name] = key.value_or("");
    return keys[name];
  }
};

// Port 0 on both listeners lets the kernel pick free ports, so relays started side by side do not
// collide; tests then read the real ones from port() and metrics_port(). Without a usage file the
// flag is left out altogether instead of being passed empty.
std::vector<std::string> team_args(const Team& team, const std::string& usage_file = "") {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--keys-file", team.path, "--metrics-listen", "127.0.0.1:0"};
  if (!usage_file.empty()) args.insert(args.end(), {"--usage-file", usage_file});
  return args;
}

// Sends one request on a connection opened for it alone. An empty result covers both a failed send
// and no answer within the timeout, so check it before reading a status.
std::optional<RawAnswer> ask(uint16_t port, const std::string& request, std::chrono::milliseconds timeout = 10s) {
  RawConnection connection(port);
  if (!connection.send(request)) return std::nullopt;
  return connection.read_answer(timeout);
}

// Folds every failure into an empty string, so a test can scrape in a polling loop and simply
// search the text. No key is sent, as the separate metrics listener asks for none.
std::string scrape(uint16_t port) {
  auto answer = ask(port, raw_request("GET", "/metrics", ""));
  return answer && answer->status == 200 ? answer->body : "";
}

// The value of one series in an exposition, or -1.
double series_value(const std::string& exposition, const std::string& series) {
  // The newline in front and the space behind pin the whole series name with its labels, so a
  // longer name with the same beginning does not match. Labels must be given in the order the
  // relay writes them, and a series on the very first line would not be found.
  size_t at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips the newline and the space that were added for the search. For
  // brellix_open_streams, 20 characters long, the number starts 22 after the match, and stod stops
  // at the end of that line.
  return std::stod(exposition.substr(at + series.size() + 2));
}

// The refusal has to come before anything is served: the process is expected to end by itself with
// a usage error, so no upstream is set up for it.
TEST(TeamRelay, AListenerBeyondLoopbackWithoutKeysRefusesToStart) {
  TempDir dir(std::filesystem::temp_directory_path().string());
  ChildProcess child({BRELLIX_BIN, "--listen", "0.0.0.0:0", "--upstream", "http://127.0.0.1:9/v1"}, {},
                     dir.file("out"), dir.file("err"));
  std::optional<int> status = child.wait(5s);
  ASSERT_TRUE(status.has_value());
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a process
  // killed by a signal fails here too.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
  EXPECT_EQ(read_file(dir.file("err")),
            "brellix: --listen 0.0.0.0:0 is reachable from other machines; give --keys-file PATH so that each caller "
            "needs a key of their own\nRun 'brellix --help' for usage.\n");
  EXPECT_EQ(read_file(dir.file("out")), "");
}

// Follows two good callers and four bad ones through the same relay, then reads the same story
// from three places: what the upstream received, the log and the usage file.
TEST(TeamRelay, EachCallerIsServedWithTheirOwnKeyAndNamedInEveryRecord) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(11); });
  Team team;
  std::string alice = team.add("alice");
  std::string bob = team.add("bob");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team, team.dir.file("usage.jsonl")));
  // A port of 0 means that the relay never came up to listen; its log then says why.
  ASSERT_NE(relay.port(), 0) << relay.log();

  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 200);
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), bob).status, 200);
  struct Case {
    std::string bearer;
  };
  // Four near misses: no key at all, the relay's own upstream key, a real key with one character
  // too many, and a real key dressed up as a hash field. They account for the four "-" users
  // expected in the usage file below.
  for (const std::string& wrong : {std::string(), upstream_key, alice + "x", std::string("sha256:") + alice}) {
    HttpAnswer answer = post(relay.port(), "/v1/responses", model_request(), wrong);
    EXPECT_EQ(answer.status, 401) << wrong;
    EXPECT_NE(answer.body.find("invalid_api_key"), std::string::npos);
  }
  // The log line follows the end of the stream, so it may lag behind the answer post() has already
  // returned.
  ASSERT_TRUE(relay.wait_log("user=\"bob\""));
  // The upstream hears the relay's own key, never a caller's.
  ASSERT_EQ(upstream.chat_requests().size(), 2u);
  // The count of two checked above also shows that none of the four refused requests went
  // upstream.
  for (const ReceivedRequest& request : upstream.chat_requests()) EXPECT_EQ(request.authorization, "Bearer " + upstream_key);

  std::string log = relay.log();
  EXPECT_NE(log.find("user=\"alice\" model=\"m1\" status=200"), std::string::npos) << log;
  EXPECT_NE(log.find("user=\"-\" status=401"), std::string::npos) << log;
  ASSERT_TRUE(wait_until([&] { return read_file(team.dir.file("usage.jsonl")).find("\"bob\"") != std::string::npos; }));
  std::string usage = read_file(team.dir.file("usage.jsonl"));
  std::vector<std::string> users;
  std::istringstream lines(usage);
  // A record with no user becomes "?", which makes the comparison below fail with the file's text,
  // where a plain lookup would stop on an exception.
  for (std::string line; std::getline(lines, line);) users.push_back(json::parse(line).value("user", "?"));
  // A stream's record is written as it ends, which may be after the next request's.
  std::ranges::sort(users);
  // Sorting puts the four "-" first, because the hyphen comes before the letters in ASCII.
  EXPECT_EQ(users, (std::vector<std::string>{"-", "-", "-", "-", "alice", "bob"})) << usage;
  // No key and no key's hash in any record.
  std::string keys_text = read_file(team.path);
  // substr(7) cuts the "sha256:" prefix off the hash field, so the bare digits are looked for and
  // a record that printed them without the prefix would be caught as well.
  for (const std::string& secret : {alice, bob, upstream_key, key_hash_field(alice).substr(7), key_hash_field(bob).substr(7)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(usage.find(secret), std::string::npos) << secret;
  }
}

// curl makes the request because the other helpers take a port and no address. The test skips
// itself where curl or the IPv6 loopback is absent.
TEST(TeamRelay, ListensOnIpv6) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  Team team;
  std::string alice = team.add("alice");
  RelayProcess relay(upstream.base_url(), upstream_key, {"--listen", "[::1]:0", "--keys-file", team.path});
  // Only these two bind errors count as a machine without IPv6. Another reason for not starting
  // falls through to the ASSERT below and fails the test.
  if (relay.port() == 0 && (relay.log().find("Cannot assign requested address") != std::string::npos ||
                            relay.log().find("Address family not supported") != std::string::npos)) {
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  }
  ASSERT_NE(relay.port(), 0) << relay.log();
  EXPECT_NE(relay.log().find("listening on http://[::1]:"), std::string::npos);
  TempDir dir(std::filesystem::temp_directory_path().string());
  std::string url = "http://[::1]:" + std::to_string(relay.port()) + "/v1/responses";
  // -g stops curl from reading the square brackets of the address as a glob pattern. The body goes
  // to a file and -w prints the status code, so standard output holds exactly the three digits
  // compared below.
  ChildProcess curl({"/usr/bin/curl", "-gsS", "-o", dir.file("body"), "-w", "%{http_code}", "-H",
                     "Authorization: Bearer " + alice, "-H", "Content-Type: application/json", "--data-binary",
                     model_request(), url},
                    {}, dir.file("out"), dir.file("err"));
  ASSERT_TRUE(curl.wait(10s).has_value());
  EXPECT_EQ(read_file(dir.file("out")), "200") << read_file(dir.file("err"));
  // Status 200 is sent before the stream has run, so the body is searched for the closing event to
  // show that it ran to its end.
  EXPECT_NE(read_file(dir.file("body")).find("response.completed"), std::string::npos);
}

// Behind a load balancer the clients' Host is the public name; a page's DNS rebinding is not.
TEST(TeamRelay, HostMayNameThePublicHostOrTheLoopback) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  Team team;
  std::string alice = team.add("alice");
  std::vector<std::string> args = team_args(team);
  args.insert(args.end(), {"--public-host", "relay.example"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  struct Case {
    std::string host;
    int status;
  };
  // The name is compared without regard to case and with the port ignored, and the loopback names
  // still pass when a public host is set. The last two cases, one label too many and one letter
  // too few, show that the whole name must match and not a prefix.
  const Case cases[] = {{"relay.example", 200},   {"RELAY.example:443", 200}, {"127.0.0.1", 200},
                        {"localhost:8080", 200},  {"evil.example", 421},      {"relay.example.evil", 421},
                        {"relay.exampl", 421}};
  for (const Case& c : cases) {
    // Written out by hand because the Host header is the thing under test. Content-Length must
    // equal the body's size in bytes, or the relay would wait for more.
    std::string request = "POST /v1/responses HTTP/1.1\r\nHost: " + c.host + "\r\nAuthorization: Bearer " + alice +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(model_request().size()) +
                          "\r\n\r\n" + model_request();
    auto answer = ask(relay.port(), request);
    ASSERT_TRUE(answer) << c.host;
    EXPECT_EQ(answer->status, c.status) << c.host;
  }
}

// Runs one relay through two reloads. The first drops bob and brings in carol; the second meets a
// line that cannot be read and must change nothing for the callers already known.
TEST(TeamRelay, SighupReadsTheKeysAgainAndABrokenFileKeepsTheCallersAsTheyWere) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  Team team;
  std::string alice = team.add("alice");
  std::string bob = team.add("bob");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), bob).status, 200);

  // bob leaves, carol comes.
  std::string text = read_file(team.path);
  text.erase(text.find("bob "), text.find('\n', text.find("bob ")) - text.find("bob ") + 1);
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the new text is in the file before the next step touches it.
    std::ofstream(team.path, std::ios::trunc) << text;
  }
  // Must come after the rewrite above: text was read before carol existed, and writing it later
  // would wipe her line out.
  std::string carol = team.add("carol");
  relay.process().signal(SIGHUP);
  // Two callers are alice and carol. A read made between the rewrite and carol's line would have
  // counted one, so this count shows that her key is in the table.
  ASSERT_TRUE(relay.wait_log("keys file read again: 2 callers")) << relay.log();
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), bob).status, 401);
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), carol).status, 200);

  // A broken line: the old table stays, and the log says why in one line.
  {
    // The second field is alice's plain key where a hash belongs. That makes the line unreadable
    // and also places a real key where a careless error message would repeat it.
    std::ofstream(team.path, std::ios::app) << "dave " << alice << "\n";
  }
  relay.process().signal(SIGHUP);
  ASSERT_TRUE(relay.wait_log("keys file not taken")) << relay.log();
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), carol).status, 200);
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 200);
  // The watch of the file may have read it first and said so on a line of its own.
  std::string log = relay.log();
  size_t first = log.find("received SIGHUP; keys file not taken");
  ASSERT_NE(first, std::string::npos) << log;
  // Cuts out the one log line that holds the match. If the match is on the first line, rfind
  // returns npos, and adding 1 wraps it to 0, the start of the log.
  std::string line = log.substr(log.rfind('\n', first) + 1);
  line = line.substr(0, line.find('\n'));
  // Only the end of the line is fixed; whatever the log writes in front of the message is left
  // open.
  EXPECT_TRUE(line.ends_with("received SIGHUP; keys file not taken, the callers stay as they were: keys file " +
                             team.path +
                             ": line 3: the second field must be sha256: and 64 hex digits (brellix keys hash makes it)"))
      << line;
  // The broken line contained this key, so the error may name the file and the line but must not
  // quote the text.
  EXPECT_EQ(log.find(alice), std::string::npos);
}

// alice may make 2 requests a minute and bob has no number of his own, so her third is refused
// while his four go through.
TEST(TeamRelay, ACallerOverTheirRequestsAMinuteWaitsAndOthersPass) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  Team team;
  std::string alice = team.add("alice", 2);
  std::string bob = team.add("bob");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  // Sent over a raw connection so that the head of the refusal can be read, where Retry-After
  // stands.
  std::string request = raw_request("POST", "/v1/responses", "Authorization: Bearer " + alice + "\r\n", model_request());
  for (int i = 0; i < 2; ++i) {
    auto answer = ask(relay.port(), request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  auto third = ask(relay.port(), request);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(third->head, match, std::regex("\r\nRetry-After: (\\d+)\r\n"))) << third->head;
  // The limit is counted over a minute, so a sensible wait lies between 1 and 60 seconds. A 0
  // would invite the client straight back into another refusal.
  EXPECT_GE(std::stoi(match[1]), 1);
  EXPECT_LE(std::stoi(match[1]), 60);
  EXPECT_NE(third->body.find("rate_limit_exceeded"), std::string::npos);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), bob).status, 200);
  // Two from alice and four from bob make six; her refused third request was not passed on.
  EXPECT_EQ(upstream.chat_requests().size(), 6u);
}

// Uses two relays on one keys file: the first has an upstream that answers, the second has one
// that does not. Liveness must be the same on both while readiness differs.
TEST(TeamRelay, HealthNeedsNoKeyAndReadinessFollowsTheUpstream) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  Team team;
  team.add("alice");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  // A kubelet names the pod's address as Host, which is no name of this relay.
  auto healthz = ask(relay.port(), "GET /healthz HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n\r\n");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->status, 200);
  EXPECT_EQ(healthz->body, "ok\n");
  // The stand-in answers the model list with 404: an answer all the same.
  auto readyz = ask(relay.port(), raw_request("GET", "/readyz", ""));
  ASSERT_TRUE(readyz);
  EXPECT_EQ(readyz->status, 200);
  EXPECT_EQ(readyz->body, "ready\n");

  // Nothing listens on a port just released.
  uint16_t dead_port = free_loopback_port();
  RelayProcess orphan("http://127.0.0.1:" + std::to_string(dead_port) + "/v1", upstream_key, team_args(team));
  // The relay listens even though its upstream is dead; a broken upstream shows in readiness and
  // does not prevent the start.
  ASSERT_NE(orphan.port(), 0) << orphan.log();
  auto not_ready = ask(orphan.port(), raw_request("GET", "/readyz", ""));
  ASSERT_TRUE(not_ready);
  EXPECT_EQ(not_ready->status, 503);
  // Where the upstream is, and why it fails, is for the log and an admin key, not for any prober.
  EXPECT_EQ(not_ready->body, "upstream not answering\n");
  EXPECT_TRUE(orphan.wait_log("readiness: upstream not answering: ")) << orphan.log();
  std::string root = team.add("root", 0, true);
  orphan.process().signal(SIGHUP);
  // alice and root make two. The admin's key is of no use to this relay until the reload has been
  // logged, hence the wait before asking again.
  ASSERT_TRUE(orphan.wait_log("keys file read again: 2 callers")) << orphan.log();
  auto for_admin = ask(orphan.port(), raw_request("GET", "/readyz", "Authorization: Bearer " + root + "\r\n"));
  ASSERT_TRUE(for_admin);
  EXPECT_EQ(for_admin->status, 503);
  EXPECT_TRUE(for_admin->body.starts_with("upstream not answering: ")) << for_admin->body;
  // The dead port number serves as the marker for detail: it must be in the admin's answer and
  // must be missing from the one given without a key.
  EXPECT_NE(for_admin->body.find(std::to_string(dead_port)), std::string::npos) << for_admin->body;
  EXPECT_EQ(not_ready->body.find(std::to_string(dead_port)), std::string::npos);
  auto alive = ask(orphan.port(), raw_request("GET", "/healthz", ""));
  ASSERT_TRUE(alive);
  // Liveness stays at 200 while readiness is 503, as it speaks for the relay process alone.
  EXPECT_EQ(alive->status, 200);
}

// SIGTERM: readiness fails at once, new requests are turned away with the connection closed, the
// streams already open run to their end, and the relay exits 0.
// A person's varnel asks the team relay what it asks a local one: the model list with their key,
// and whether the relay takes requests.
TEST(TeamRelay, VarnelModelsAndDoctorAskTheRemoteRelayWithThePersonsKey) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  // Answers the relay's GET for the model list with two ids, which the cases below look for in
  // what varnel prints.
  upstream.serve_get([](const std::string&, size_t) {
    return model_list(json::array({{{"id", "team-model-a"}}, {{"id", "team-model-b"}}}));
  });
  Team team;
  std::string alice = team.add("alice");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  const std::string url = relay.base_url();

  struct Case {
    std::string name;
    std::vector<std::string> args;  ///< after `varnel`
    std::string key;                ///< ALICE_KEY
    // A negative value leaves the exit status unchecked, so that only the printed text decides the
    // case.
    int status;
    std::string says;  ///< on standard output or error
  };
  const std::vector<std::string> remote = {"--provider", "deepseek", "--relay-url", url, "--api-key-env", "ALICE_KEY"};
  // Puts the command first, then the shared flags, then any extras: with("models", {"--json"})
  // gives models, the six words of remote, and --json at the end.
  auto with = [&](std::string command, std::vector<std::string> more = {}) {
    std::vector<std::string> words = {std::move(command)};
    words.insert(words.end(), remote.begin(), remote.end());
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  const std::vector<Case> cases = {
      {"models", with("models"), alice, 0, "deepseek models at " + url},
      {"models, json", with("models", {"--json"}), alice, 0, "\"id\": \"team-model-b\""},
      {"models, wrong key", with("models"), alice + "x", 1, "the relay at " + url + " refused the key in ALICE_KEY (401)"},
      {"models, no key", with("models"), "", 1, "ALICE_KEY is empty; export ALICE_KEY=…"},
      {"models, https with nothing listening",
       {"models", "--provider", "deepseek", "--relay-url", "https://127.0.0.1:9/v1", "--api-key-env", "ALICE_KEY"}, alice,
       1, "Error: asking the relay at https://127.0.0.1:9/v1 for the model list\n\nCaused by:\n    Failed to connect to 127.0.0.1 port 9"},
      {"doctor", with("doctor"), alice, -1, "remote relay " + url + ": /readyz answered 200; key accepted"},
      {"doctor, wrong key", with("doctor"), alice + "x", 1, "remote relay " + url + ": key refused by the relay"},
      {"run, plain http beyond loopback",
       {"run", "--provider", "deepseek", "--relay-url", "http://relay.example:8080", "--api-key-env", "ALICE_KEY",
        "--print-codex-command"},
       alice, -1, "warning: the relay at http://relay.example:8080/v1 is reached over plain http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case, so no config or state written by one run can change what the
    // next one says.
    TempDir home(std::filesystem::temp_directory_path().string());
    std::filesystem::create_directories(home.file("state"));
    // A provider key is set beside ALICE_KEY. Were varnel to send that one to the relay, the relay
    // would not know it and the cases that expect an accepted key would fail.
    std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("config"),
                                    "VARNEL_STATE_DIR=" + home.file("state"), "ALICE_KEY=" + c.key,
                                    "DEEPSEEK_API_KEY=sk-provider-stays-here"};
    std::vector<std::string> argv = {VARNEL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::optional<int> status;
    {
      // The inner block ends the ChildProcess object's life before its output files are read.
      ChildProcess child(argv, env, home.file("out"), home.file("err"));
      status = child.wait(30s);
    }
    ASSERT_TRUE(status && WIFEXITED(*status));
    // Both outputs are joined because the listings and the errors need not go to the same stream.
    const std::string said = read_file(home.file("out")) + read_file(home.file("err"));
    if (c.status >= 0) {
      EXPECT_EQ(WEXITSTATUS(*status), c.status) << said;
    }
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // The cases that expect a 0 are the two model listings, so both must show the first model as
    // well as the text they name.
    if (c.status == 0) {
      EXPECT_NE(said.find("team-model-a"), std::string::npos) << said;
    }
    // The wrong key is alice's with an x added, so searching for her key also catches a message
    // that printed the wrong one.
    EXPECT_EQ(said.find(alice), std::string::npos) << "the key is never printed";
  }
  // The list came through the relay, which asked the upstream with its own key.
  for (const ReceivedRequest& request : upstream.requests()) EXPECT_EQ(request.authorization, "Bearer " + upstream_key);
}

// `varnel usage PROFILE` of a profile on a team relay asks the relay, with the person's key, for
// their own rows and budgets; an admin's key may ask for anyone's.
TEST(TeamRelay, VarnelUsageShowsThePersonsOwnRowsAndBudget) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(11); });
  Team team;
  // Calls add_key directly because Team::add has no parameter for a budget. The month's allowance
  // of 1000 tokens is the figure the sums below start from.
  auto alice = add_key(team.path, "alice", false, 0, 0, {.month = 1000});
  ASSERT_TRUE(alice) << alice.error().message();
  std::string bob = team.add("bob");
  std::string admin = team.add("root", 0, true);
  std::string usage_file = team.dir.file("usage.jsonl");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team, usage_file));
  ASSERT_NE(relay.port(), 0) << relay.log();

  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), *alice).status, 200);
  // bob uses a model of his own, so any trace of m2 in alice's output would mean that his rows had
  // leaked into hers.
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request("m2"), bob).status, 200);
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), *alice).status, 200);
  // Each record is written as its stream ends, a moment after the answer's last byte.
  auto records = [&] {
    // The file holds one JSON object a line, so counting newlines counts finished records; a line
    // still being written is not counted yet.
    std::string text = read_file(usage_file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_TRUE(wait_until([&] { return records() == 3; })) << read_file(usage_file);
  UsageWindows today = usage_windows(std::chrono::system_clock::now());

  TempDir home(std::filesystem::temp_directory_path().string());
  std::filesystem::create_directories(home.file("state"));
  {
    // The profile names the variable that holds the key and not the key itself. The block closes
    // the file before varnel is started and reads it.
    std::ofstream config(home.file("config.toml"));
    config << "[profiles.team]\nprovider = \"deepseek\"\nrelay_url = \"" << relay.base_url()
           << "\"\napi_key_env = \"TEAM_KEY\"\n";
  }
  // Runs varnel usage with the given key and returns its standard output. The output files are
  // overwritten by each call, so a failure message that reads them shows the latest run.
  auto varnel_usage = [&](const std::string& key, std::vector<std::string> more) {
    std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("config"),
                                    "VARNEL_CONFIG=" + home.file("config.toml"),
                                    "VARNEL_STATE_DIR=" + home.file("state"), "TEAM_KEY=" + key};
    std::vector<std::string> argv = {VARNEL_BIN, "usage"};
    argv.insert(argv.end(), more.begin(), more.end());
    std::optional<int> status;
    {
      ChildProcess child(argv, env, home.file("out"), home.file("err"));
      status = child.wait(30s);
    }
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(home.file("err"));
    return read_file(home.file("out"));
  };

  // The last two arguments switch exceptions off: text that is not JSON gives a discarded value,
  // which is no object, and the ASSERT below then prints the output.
  json mine = json::parse(varnel_usage(*alice, {"--by", "model", "--json", "team"}), nullptr, false);
  ASSERT_TRUE(mine.is_object()) << read_file(home.file("out"));
  // Two requests of 11 in, 3 cached and 5 out add up to 22, 6 and 10. Comparing dumps is
  // independent of the order in which members were written, because this json type keeps its keys
  // sorted.
  EXPECT_EQ(mine["rows"].dump(), json::parse(R"([{"model":"m1","requests":2,"failures":0,"tokens_in":22,"cached":6,
      "tokens_out":10,"reasoning":0,"cost":null}])").dump());
  EXPECT_EQ(mine["scope"], "replica");
  // 22 tokens in and 10 out make 32, and 1000 less 32 leaves 968. The 6 cached tokens are already
  // part of the 22 and are not taken off a second time.
  EXPECT_EQ(mine["budgets"].dump(), json::array({{{"period", today.month}, {"tokens", 1000}, {"left", 968}}}).dump());

  std::string table = varnel_usage(*alice, {"team"});
  EXPECT_NE(table.find(today.day), std::string::npos) << table;
  // The table for people groups thousands with a comma, where the JSON above gives plain numbers.
  // The budget must be the last thing printed.
  EXPECT_TRUE(table.ends_with("budget: 1,000 tokens for " + today.month + ", 968 left\n")) << table;
  EXPECT_EQ(table.find("m2"), std::string::npos) << table;
  EXPECT_EQ(table.find(*alice), std::string::npos) << "the key is never printed";

  // Filtering by bob and grouping by user leaves one row, with his single request of 11 tokens,
  // although alice made more.
  HttpAnswer bobs = get(relay.port(), "/v1/usage?user=bob&by=user", admin);
  ASSERT_EQ(bobs.status, 200) << bobs.body;
  json rows = json::parse(bobs.body)["rows"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["user"], "bob");
  EXPECT_EQ(rows[0]["requests"], 1);
  EXPECT_EQ(rows[0]["tokens_in"], 11);
  // alice's key may read her own usage but gets 403 as soon as it names someone else.
  EXPECT_EQ(get(relay.port(), "/v1/usage?user=bob", *alice).status, 403);
}

// The order matters: open three streams, send the signal while they are still waiting for their
// first event, probe the draining relay, then collect the streams and the exit status.
TEST(TeamRelay, DrainLetsOpenStreamsFinishAndTurnsNewRequestsAway) {
  FakeUpstream upstream([](const json&, size_t) {
    Reply reply = answer_with_usage(2);
    // Holds the first event back for a second and a half. The signal and both probes below have to
    // fit into that time, while the streams are still open.
    reply.before_first = 1500ms;
    return reply;
  });
  Team team;
  std::string alice = team.add("alice");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  constexpr int streams = 3;
  std::vector<std::future<HttpAnswer>> open;
  for (int i = 0; i < streams; ++i) {
    // Each post blocks until its stream ends, so it runs on its own thread. The lambdas borrow
    // relay and alice; both are declared before the futures, and a future from std::async waits in
    // its destructor, so they outlive the threads even if an ASSERT returns early.
    open.push_back(std::async(std::launch::async, [&] { return post(relay.port(), "/v1/responses", model_request(), alice); }));
  }
  // All three must have reached the upstream before the signal is sent; one that was still on its
  // way could be turned away as a new request.
  ASSERT_TRUE(upstream.wait_requests(streams, 5s));
  relay.process().signal(SIGTERM);
  ASSERT_TRUE(relay.wait_log("draining on signal 15"));

  auto readyz = ask(relay.port(), raw_request("GET", "/readyz", ""));
  ASSERT_TRUE(readyz);
  EXPECT_EQ(readyz->status, 503);
  auto turned_away = ask(relay.port(), raw_request("POST", "/v1/responses", "Authorization: Bearer " + alice + "\r\n",
                                                        model_request()));
  ASSERT_TRUE(turned_away);
  EXPECT_EQ(turned_away->status, 503);
  // Closing the connection keeps a client from sending its next request to a relay that is about
  // to exit.
  EXPECT_TRUE(turned_away->has_header("Connection: close")) << turned_away->head;

  for (auto& stream : open) {
    HttpAnswer answer = stream.get();
    ASSERT_FALSE(answer.events().empty());
    EXPECT_EQ(answer.events().back()["type"], "response.completed") << answer.body;
  }
  // The exit is looked for only after the streams have been read to the end, and it must be a
  // normal one with status 0.
  std::optional<int> status = relay.process().wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The counterpart of a drain that succeeds: the upstream never ends its answer, so the time limit
// must end the stream, and the client must hear a proper closing event and not just a cut
// connection.
TEST(TeamRelay, StreamsStillOpenWhenTheDrainEndsGetResponseFailed) {
  FakeUpstream upstream([](const json&, size_t) {
    Reply reply;
    reply.events = {delta_chunk({{"role", "assistant"}, {"content", "partial"}}).dump()};
    // The upstream sends one piece of text and then stays silent with the connection open, so this
    // stream cannot finish by itself.
    reply.hold_open = true;
    return reply;
  });
  Team team;
  std::string alice = team.add("alice");
  std::vector<std::string> args = team_args(team);
  args.insert(args.end(), {"--drain-seconds", "0.5"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  auto open = std::async(std::launch::async, [&] { return post(relay.port(), "/v1/responses", model_request(), alice); });
  ASSERT_TRUE(upstream.wait_requests(1, 5s));
  // wait_requests shows only that the request has arrived upstream. The pause gives the partial
  // text time to come back, so that the signal meets a stream already under way.
  std::this_thread::sleep_for(200ms);
  relay.process().signal(SIGTERM);
  // Returns once the relay has ended the stream, which has to happen soon after the half second
  // set above.
  HttpAnswer answer = open.get();
  ASSERT_FALSE(answer.events().empty());
  EXPECT_EQ(answer.events().back()["type"], "response.failed");
  EXPECT_EQ(answer.events().back()["response"]["error"]["message"], "the relay is shutting down");
  std::optional<int> status = relay.process().wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Model ids are whatever a caller typed; the exposition stays valid.
TEST(TeamRelay, MetricsCountByCallerAndModelAndPassPromtoolWithHostileLabels) {
  FakeUpstream upstream([](const json& body, size_t) {
    // m1 costs 7 tokens and anything else 100, so the input sums tell the two callers apart: 14
    // for alice's two requests and 100 for the other.
    return answer_with_usage(body.value("model", "") == "m1" ? 7 : 100);
  });
  Team team;
  std::string plain = team.add("alice");
  std::string hostile = team.add("root.admin@example.com", 0, true);
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  uint16_t scrape_port = relay.metrics_port();
  ASSERT_NE(scrape_port, 0) << relay.log();

  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request("m1"), plain).status, 200);
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request("m1"), plain).status, 200);
  // The model id holds a double quote, a backslash, a newline followed by text that looks like a
  // comment of the metrics format, and a control byte. Written out unescaped it would break the
  // label or begin a line of its own.
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request("m\"2\\\n# HELP x\x01"), hostile).status, 200);
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request("m1"), "wrong").status, 401);
  ASSERT_TRUE(wait_until([&] { return relay.log().find("status=401") != std::string::npos; }));

  // A stream is counted just after its last byte reaches the client: a scrape may come first.
  std::string exposition;
  // Scrapes again until the third served request is counted. The text of that last scrape is kept
  // and used for all the checks that follow.
  EXPECT_TRUE(wait_until([&] {
    exposition = scrape(scrape_port);
    return exposition.find(R"(user="root.admin@example.com")") != std::string::npos;
  }));
  ASSERT_FALSE(exposition.empty());
  EXPECT_EQ(series_value(exposition, R"(brellix_tokens_total{kind="input",model="m1",user="alice"})"), 14) << exposition;
  EXPECT_EQ(series_value(exposition, R"(brellix_tokens_total{kind="cached",model="m1",user="alice"})"), 6);
  // The same id as it must appear in a label: the quote and the backslash are escaped, the newline
  // is written as a backslash and an n, and the control byte becomes a question mark.
  EXPECT_EQ(series_value(exposition, R"(brellix_tokens_total{kind="input",model="m\"2\\\n# HELP x?",user="root.admin@example.com"})"),
            100)
      << exposition;
  EXPECT_EQ(series_value(exposition, R"(brellix_requests_total{model="m1",outcome="completed",user="alice"})"), 2);
  // The refused request asked for m1 but is counted under "other" with the user "-", so a caller
  // without a key gets no series for the names they send.
  EXPECT_EQ(series_value(exposition, R"(brellix_requests_total{model="other",outcome="rejected",user="-"})"), 1);
  // Only alice's two requests are timed under m1; the refused one adds nothing here.
  EXPECT_EQ(series_value(exposition, R"(brellix_request_duration_seconds_count{model="m1"})"), 2);
  EXPECT_EQ(series_value(exposition, R"(brellix_first_token_seconds_count{model="m1"})"), 2);
  EXPECT_EQ(series_value(exposition, "brellix_open_streams"), 0);
  EXPECT_EQ(series_value(exposition, R"(brellix_build_info{version=")" + std::string(BRELLIX_VERSION) + "\"}"), 1);
  EXPECT_NE(exposition.find("brellix_open_connections "), std::string::npos);

  // The admin's key reads the same on the relay's own listener; another key does not.
  auto admin = ask(relay.port(), raw_request("GET", "/metrics", "Authorization: Bearer " + hostile + "\r\n"));
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 200);
  auto other = ask(relay.port(), raw_request("GET", "/metrics", "Authorization: Bearer " + plain + "\r\n"));
  ASSERT_TRUE(other);
  // A caller without admin rights is told 404, as if the path did not exist, and not that they
  // lack permission.
  EXPECT_EQ(other->status, 404);

  // Comes last on purpose: the checks above have already run and can still fail the test on a
  // machine without promtool.
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir(std::filesystem::temp_directory_path().string());
  {
    std::ofstream(dir.file("scrape.txt")) << exposition;
  }
  // promtool reads the metrics from standard input. Both of its outputs are kept in a file so that
  // a complaint can be shown beside the exposition it is about.
  std::string command = "/usr/bin/promtool check metrics < " + dir.file("scrape.txt") + " > " + dir.file("out") + " 2>&1";
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << read_file(dir.file("out")) << "\n" << exposition;
}


// A request refused when its head arrives is answered at once, its body never read: senders that
// trickle a body they will never finish cannot hold the connections a caller needs.
TEST(TeamRelay, ARefusedRequestIsAnsweredAtOnceAndItsBodyNeverWaitedFor) {
  FakeUpstream upstream(short_answer());
  Team team;
  std::string alice = team.add("alice");
  std::vector<std::string> args = team_args(team);
  args.insert(args.end(), {"--max-connections", "4"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> keyless;
  // Four connections fill the cap of 4 exactly. Each announces 100000 bytes and sends one, so a
  // relay that waited for the bodies would have no slot left for alice.
  for (int i = 0; i < 4; ++i) {
    keyless.emplace_back(relay.port());
    ASSERT_TRUE(keyless.back().send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 100000\r\n\r\n{"));
  }
  for (RawConnection& connection : keyless) {
    auto answer = connection.read_answer(3s);
    ASSERT_TRUE(answer) << relay.log();
    EXPECT_EQ(answer->status, 401);
    EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer->head;
    EXPECT_TRUE(answer->has_header("WWW-Authenticate: Bearer")) << answer->head;
    EXPECT_TRUE(answer->has_header("Connection: close")) << answer->head;
    // The answer alone is not enough: the connection has to be closed as well, for that is what
    // gives its slot back.
    EXPECT_TRUE(connection.closed_within(3s));
  }
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 200);
}

// Two hundred keyless callers trickling bodies they were never going to be served for hold no
// connection slot: each hears 401 at once, and a keyed caller is served beside them.
TEST(TeamRelay, KeylessSlowBodiesHoldNoSlotFromACaller) {
  FakeUpstream upstream(short_answer());
  Team team;
  std::string alice = team.add("alice");
  std::vector<std::string> args = team_args(team);
  args.insert(args.end(), {"--max-connections", "256"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> keyless;
  for (int i = 0; i < 200; ++i) {
    keyless.emplace_back(relay.port());
    ASSERT_TRUE(keyless.back().send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 100000\r\n\r\n{"));
  }
  for (int round = 0; round < 3; ++round) {
    // The result of send is ignored, because the relay may already have refused and closed the
    // connection, and a failed write is then expected.
    for (RawConnection& connection : keyless) connection.send("\"");
    EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 200) << "round " << round;
  }
  size_t refused = 0;
  for (RawConnection& connection : keyless) {
    auto answer = connection.read_answer(3s);
    // Counts a connection only if it got its 401 and was then closed. Summing up first and
    // comparing once gives a single failure instead of up to 200.
    refused += answer && answer->status == 401 && connection.closed_within(3s) ? 1 : 0;
  }
  EXPECT_EQ(refused, keyless.size());
}

// At the connection cap a new connection is never dropped unanswered: the one idle longest makes
// room, and when every connection is busy with a request, the new one hears 503 and when to come
// back.
TEST(TeamRelay, AtTheConnectionCapNoConnectionGoesUnanswered) {
  FakeUpstream upstream([](const json&, size_t) {
    Reply reply = answer_with_usage(1);
    // The answer arrives but the connection stays open after it, so each stream keeps its slot
    // busy for the whole test.
    reply.hold_open = true;
    return reply;
  });
  upstream.serve_get([](const std::string&, size_t) { return model_list(json::array({json{{"id", "m1"}}})); });
  Team team;
  std::string alice = team.add("alice");
  std::vector<std::string> args = team_args(team);
  args.insert(args.end(), {"--max-connections", "4"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> streams;
  for (int i = 0; i < 3; ++i) {
    streams.emplace_back(relay.port());
    ASSERT_TRUE(streams.back().send(
        raw_request("POST", "/v1/responses", "Authorization: Bearer " + alice + "\r\n", model_request())));
    // Reading as far as response.created makes sure that the request has been taken up before the
    // next connection is opened.
    ASSERT_TRUE(streams.back().read_until("response.created", 5s));
  }
  std::vector<std::future<std::optional<RawAnswer>>> lists;
  // Three of the four slots are held by streams, so these five requests, sent at the same moment,
  // compete for the one that is left.
  for (int i = 0; i < 5; ++i) {
    lists.push_back(std::async(std::launch::async, [&] {
      return ask(relay.port(), raw_request("GET", "/v1/models", "Authorization: Bearer " + alice + "\r\n"), 5s);
    }));
  }
  int served = 0;
  for (auto& list : lists) {
    std::optional<RawAnswer> answer = list.get();
    // An empty answer would be a connection dropped in silence, the one outcome that is not
    // allowed here.
    ASSERT_TRUE(answer) << "a connection closed without an answer\n" << relay.log();
    if (answer->status == 200) {
      ++served;
    } else {
      EXPECT_EQ(answer->status, 503) << answer->head;
      EXPECT_TRUE(answer->has_header("Retry-After: 1")) << answer->head;
      EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer->head;
    }
  }
  // Timing decides how many of the five find the slot free, so only the lower bound is fixed: at
  // least one must get through.
  EXPECT_GE(served, 1);
}

// One caller's streams at once are capped, so that the rest of the team still gets theirs.
TEST(TeamRelay, OneCallerCannotTakeEveryStream) {
  FakeUpstream upstream([](const json&, size_t) {
    Reply reply = answer_with_usage(1);
    reply.hold_open = true;
    return reply;
  });
  Team team;
  std::string bob = team.add("bob");
  std::string dave = team.add("dave");
  // erin's own number is 3, above the relay's 2 for each caller. All told the test holds 2 + 1 + 3
  // = 6 streams open, below the total of 8, so the refusal bob meets comes from his own limit.
  std::string erin = team.add("erin", 0, false, 3);
  std::vector<std::string> args = team_args(team);
  args.insert(args.end(), {"--max-streams", "8", "--max-streams-per-caller", "2"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> open;
  // Opens a stream and keeps its connection in the vector, since letting go of it would free the
  // place the test wants occupied. Returns whether the stream really began.
  auto start = [&](const std::string& key) {
    open.emplace_back(relay.port());
    EXPECT_TRUE(open.back().send(raw_request("POST", "/v1/responses", "Authorization: Bearer " + key + "\r\n", model_request())));
    return open.back().read_until("response.created", 5s);
  };
  ASSERT_TRUE(start(bob));
  ASSERT_TRUE(start(bob));
  auto third = ask(relay.port(), raw_request("POST", "/v1/responses", "Authorization: Bearer " + bob + "\r\n", model_request()));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
  EXPECT_TRUE(third->head.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << third->head;
  EXPECT_TRUE(third->has_header("Retry-After: 1")) << third->head;
  EXPECT_NE(third->body.find("too_many_streams"), std::string::npos) << third->body;
  EXPECT_TRUE(start(dave));
  // A line's own number outranks the relay's.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(start(erin)) << i;
  // One of bob's ends: his place is free again.
  ::shutdown(open.front().fd(), SHUT_RDWR);
  // Waits until the relay has dropped its own request upstream, the sign that it noticed the
  // client leaving.
  ASSERT_TRUE(upstream.wait_client_gone(5s));
  EXPECT_TRUE(wait_until([&] {
    // The place may come free a moment after the upstream sees the end, so a refused attempt is
    // not a failure yet; the next round tries again on a new connection.
    RawConnection again(relay.port());
    if (!again.send(raw_request("POST", "/v1/responses", "Authorization: Bearer " + bob + "\r\n", model_request()))) return false;
    return again.read_until("response.created", 2s);
  }));
}

// The caller is read once, when the head arrives: a key removed while its request's body is on the
// way lets that one request finish under the name it was admitted with, and no later one.
TEST(TeamRelay, AKeyRemovedAfterAdmissionFinishesItsRequestUnderItsName) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(4); });
  Team team;
  std::string alice = team.add("alice");
  team.add("bob");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team, team.dir.file("usage.jsonl")));
  ASSERT_NE(relay.port(), 0) << relay.log();
  const std::string body = model_request();
  RawConnection connection(relay.port());
  // The relay says to go on once it has admitted the head.
  ASSERT_TRUE(connection.send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + alice +
                              "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n"));
  auto go_on = connection.read_answer(5s);
  ASSERT_TRUE(go_on) << relay.log();
  // The interim 100 is the proof of admission. From here on alice's request is under way although
  // none of its body has been sent.
  ASSERT_EQ(go_on->status, 100);
  std::string text = read_file(team.path);
  // Removes the first line, which is alice's because she was added first, and leaves bob as the
  // one caller.
  text.erase(0, text.find('\n') + 1);
  {
    std::ofstream(team.path, std::ios::trunc) << text;
  }
  relay.process().signal(SIGHUP);
  ASSERT_TRUE(relay.wait_log("keys file read again: 1 callers")) << relay.log();
  // Sent only after the reload is in the log, so the body certainly arrives when the table no
  // longer holds her key.
  ASSERT_TRUE(connection.send(body));
  auto answer = connection.read_answer(5s);
  ASSERT_TRUE(answer) << relay.log();
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(wait_until([&] { return read_file(team.dir.file("usage.jsonl")).find("\"user\":\"alice\"") != std::string::npos; }))
      << read_file(team.dir.file("usage.jsonl"));
  // Had the relay looked the key up again once the body was in, the request would have been
  // recorded under "-".
  EXPECT_EQ(read_file(team.dir.file("usage.jsonl")).find("\"user\":\"-\""), std::string::npos);
  // The same key on a new request is refused, so the grace covers just the request already
  // admitted.
  EXPECT_EQ(post(relay.port(), "/v1/responses", body, alice).status, 401);
}

// A file that names nobody is more often a slip than a wish: refused at start, unless allowed; the
// start line counts the callers.
TEST(TeamRelay, AKeysFileThatNamesNobodyIsRefusedAtStart) {
  Team team;
  {
    // A comment line and nothing else: the file exists and can be read, yet it names no caller.
    std::ofstream(team.path) << "# nobody yet\n";
  }
  ChildProcess refused({BRELLIX_BIN, "--listen", "127.0.0.1:0", "--keys-file", team.path, "--upstream",
                        "http://127.0.0.1:9/v1"},
                       {}, team.dir.file("out"), team.dir.file("err"));
  std::optional<int> status = refused.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
  EXPECT_EQ(read_file(team.dir.file("err")), "brellix: keys file " + team.path +
                                                 " names no callers; add one with brellix keys add, or start with "
                                                 "--allow-empty-keys\n");
  std::vector<std::string> args = team_args(team);
  // The same file and otherwise ordinary arguments, so the flag alone makes the difference between
  // refusing and starting.
  args.push_back("--allow-empty-keys");
  RelayProcess allowed("http://127.0.0.1:9/v1", upstream_key, args);
  ASSERT_NE(allowed.port(), 0) << allowed.log();
  EXPECT_TRUE(allowed.wait_log("callers must present their own key (0 callers)")) << allowed.log();

  std::string alice = team.add("alice");
  RelayProcess relay("http://127.0.0.1:9/v1", upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  EXPECT_TRUE(relay.wait_log("callers must present their own key (1 caller)")) << relay.log();
  // Emptied while serving: the callers stay, and the log says so once.
  {
    // At a reload an empty file is treated like a broken one: the table in use stays. Otherwise a
    // truncated file would lock out the whole team at once.
    std::ofstream(team.path, std::ios::trunc) << "";
  }
  relay.process().signal(SIGHUP);
  ASSERT_TRUE(relay.wait_log("received SIGHUP; keys file not taken, the callers stay as they were: keys file " + team.path +
                             " names no callers"))
      << relay.log();
  EXPECT_EQ(ask(relay.port(), raw_request("GET", "/relay/key", "Authorization: Bearer " + alice + "\r\n"))->status, 204);
}

// A relay in a container has nobody to send it SIGHUP: it reads the keys file again when it
// changes.
TEST(TeamRelay, AChangedKeysFileIsReadWithoutASignal) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  Team team;
  std::string alice = team.add("alice");
  std::string bob = team.add("bob");
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), bob).status, 200);
  // Replaced as an editor or a Secret's update does: a new file renamed over the old one.
  std::string text = read_file(team.path);
  // Erasing to the end of the text is enough, as bob was added last and his is the final line.
  text.erase(text.find("bob "));
  {
    std::ofstream(team.path + ".new") << text;
  }
  // The rename swaps a finished file in under the old name, so a reader sees either the old text
  // or the new and never half of it. The relay therefore has to notice a different file at the
  // same path, not just a write to the one it opened.
  ASSERT_EQ(std::rename((team.path + ".new").c_str(), team.path.c_str()), 0);
  ASSERT_TRUE(relay.wait_log("keys file changed; keys file read again: 1 callers", 10s)) << relay.log();
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), bob).status, 401);
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 200);
}

// Requests refused before they reach the upstream do not use up a caller's requests a minute.
TEST(TeamRelay, OnlyRequestsThatReachTheUpstreamCountTowardsRpm) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  Team team;
  std::string alice = team.add("alice", 2);
  RelayProcess relay(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(relay.port(), 0) << relay.log();
  const std::string bearer = "Authorization: Bearer " + alice + "\r\n";
  // Six refusals, three for the content type and three for JSON cut short, against a limit of 2.
  // If they counted, the first good request below would already hear 429.
  for (int i = 0; i < 3; ++i) {
    auto wrong_type = ask(relay.port(), "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer +
                                            "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(wrong_type);
    EXPECT_EQ(wrong_type->status, 415);
    auto not_json = ask(relay.port(), raw_request("POST", "/v1/responses", bearer, "[1,"));
    ASSERT_TRUE(not_json);
    EXPECT_EQ(not_json->status, 400);
  }
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 200);
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 200);
  // The third good request meets the limit, which shows that the limit was in force all along and
  // that the two before it were counted.
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 429);
  EXPECT_EQ(upstream.chat_requests().size(), 2u);
}

// A HEAD probe of /readyz is a short call: with the upstream slow to list its models, probes never
// take the place of a stream.
TEST(TeamRelay, ReadinessProbesNeverTakeAStreamsPlace) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  upstream.serve_get([](const std::string&, size_t) {
    Reply reply = model_list(json::array({json{{"id", "m1"}}}));
    // The model list takes two seconds, so the probes are still waiting for it when alice asks for
    // the relay's single stream.
    reply.before_first = 2s;
    return reply;
  });
  Team team;
  std::string alice = team.add("alice");
  std::vector<std::string> args = team_args(team);
  args.insert(args.end(), {"--max-streams", "1"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  std::vector<RawConnection> probes;
  for (int i = 0; i < 2; ++i) {
    probes.emplace_back(relay.port());
    ASSERT_TRUE(probes.back().send("HEAD /readyz HTTP/1.1\r\nHost: 10.0.0.7:8080\r\n\r\n"));
  }
  // Makes sure that a probe is already waiting on the upstream before the stream is asked for;
  // otherwise the test could pass without the two ever overlapping.
  ASSERT_TRUE(upstream.wait_requests(1, 5s));
  EXPECT_EQ(post(relay.port(), "/v1/responses", model_request(), alice).status, 200);
  for (RawConnection& probe : probes) {
    // An answer to HEAD has no body even if it states a Content-Length, so the reader is told not
    // to wait for one.
    auto answer = probe.read_answer(10s, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

// A second SIGTERM, or a SIGINT, during a drain ends it at once.
TEST(TeamRelay, ASecondSignalEndsTheDrainAtOnce) {
  FakeUpstream upstream([](const json&, size_t) {
    Reply reply = answer_with_usage(1);
    reply.hold_open = true;
    return reply;
  });
  Team team;
  std::string alice = team.add("alice");
  std::vector<std::string> args = team_args(team);
  // A minute of drain is far longer than the 5 seconds allowed for the exit below, so a timely
  // exit can only come from the second signal.
  args.insert(args.end(), {"--drain-seconds", "60"});
  RelayProcess relay(upstream.base_url(), upstream_key, args);
  ASSERT_NE(relay.port(), 0) << relay.log();
  RawConnection stream(relay.port());
  ASSERT_TRUE(stream.send(raw_request("POST", "/v1/responses", "Authorization: Bearer " + alice + "\r\n", model_request())));
  ASSERT_TRUE(stream.read_until("response.created", 5s));
  relay.process().signal(SIGTERM);
  // The first signal has to be seen before the second is sent, because two pending signals of the
  // same kind merge into one.
  ASSERT_TRUE(relay.wait_log("draining on signal 15"));
  relay.process().signal(SIGTERM);
  std::optional<int> status = relay.process().wait(5s);
  ASSERT_TRUE(status.has_value()) << relay.log();
  // Cutting the drain short still counts as an orderly end, so the status stays 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(relay.wait_log("signal 15 during the drain; ending the streams still open")) << relay.log();
}

// Each log line names the client; behind a trusted proxy, the one its X-Forwarded-For names, and a
// client's own X-Forwarded-For is believed by nobody.
TEST(TeamRelay, TheLogNamesTheClientAndBelievesOnlyATrustedProxy) {
  FakeUpstream upstream([](const json&, size_t) { return answer_with_usage(1); });
  Team team;
  std::string alice = team.add("alice");
  // A proxy adds the address it saw to the end of the list, so the last entry is its own word,
  // while entries before it may have been sent by the client.
  const std::string forwarded = "X-Forwarded-For: 198.51.100.7, 203.0.113.9\r\n";
  const std::string request = raw_request("GET", "/relay/key", "Authorization: Bearer " + alice + "\r\n" + forwarded);
  RelayProcess plain(upstream.base_url(), upstream_key, team_args(team));
  ASSERT_NE(plain.port(), 0) << plain.log();
  ASSERT_EQ(ask(plain.port(), request)->status, 204);
  // The newline in the expected text ends the address, so a longer one that merely begins the same
  // way would not match. This relay was given no proxy, so the header is ignored and the
  // connection's own address is logged.
  EXPECT_TRUE(plain.wait_log("outcome=\"key matches\" client=127.0.0.1\n")) << plain.log();
  std::vector<std::string> args = team_args(team);
  // The flag is given twice, and the address the test connects from comes second, so both values
  // must be kept and not just the first.
  args.insert(args.end(), {"--trusted-proxy", "10.9.9.9", "--trusted-proxy", "127.0.0.1"});
  RelayProcess proxied(upstream.base_url(), upstream_key, args);
  ASSERT_NE(proxied.port(), 0) << proxied.log();
  ASSERT_EQ(ask(proxied.port(), request)->status, 204);
  // The connection comes from a listed proxy, so the list is read from its end, and the last
  // entry, which is not a listed proxy, is taken as the client.
  EXPECT_TRUE(proxied.wait_log("outcome=\"key matches\" client=203.0.113.9\n")) << proxied.log();
}

}  // namespace team_relay_test
}  // namespace brellix::testing
