/*
 * Follows usage figures from the upstream's JSON to the totals a user sees. The first tests call
 * parse_usage and format_usage directly, with hostile text, impossible counts and huge names. The
 * last one runs a fake upstream, a relay that rotates its files and the launcher that reads them,
 * all meeting in one temporary directory. Its order matters: the relay must be listening before
 * the first request, the records must be on disk before they are totalled, and prices are written
 * only after the totals without cost have been checked.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include "child_process.h"
#include "fake_upstream.h"
#include "request_log.h"
#include "usage.h"
#include "waiting.h"

namespace brellix::testing {
namespace usage_records_test {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(UsageRecord, HostileTextStaysInItsFieldAndReadsBackExactly) {
  // Strings with a NUL inside are given their length, since a plain literal would end at it. The
  // first session tries to close its record and open another with a time of its own. Usage{} is a
  // usage of zeros, which is not the same as none.
  struct Case {
    const char* name;
    std::string model;
    std::string session;
    std::optional<Usage> usage;
  } cases[] = {
      {"quotes, backslashes and line breaks", "m\"\\\n\r", "s\"}{\n\"time\":\"1999", Usage{10, 4, 3, 1, 13}},
      {"every control character", std::string("\x01\x02\x1b[31m\x7f\t", 9), std::string("\0x", 2), Usage{}},
      {"no usage from the upstream", "deepseek-chat", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRecord record{.method = "POST", .path = "/v1/responses", .session = c.session, .model = c.model,
                         .status = 200, .usage = c.usage, .outcome = "completed"};
    std::string line = format_usage(record, "2026-12-17T09:39:27.123Z", 4444, "api.deepseek.com");
    // Records are told apart by line breaks, and record_count below counts them that way, so a raw
    // one from a name would look like another record.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(line.starts_with(R"({"time":"2026-12-17T09:39:27.123Z",)")) << line;
    json parsed = json::parse(line);
    EXPECT_EQ(parsed["model"], c.model);
    EXPECT_EQ(parsed["session"], c.session);
    EXPECT_EQ(parsed["port"], 4444);
    EXPECT_EQ(parsed["host"], "api.deepseek.com");
    EXPECT_EQ(parsed["status"], 200);
    EXPECT_EQ(parsed["outcome"], "completed");
    if (c.usage) {
      EXPECT_EQ(parsed["tokens_in"], c.usage->input);
      EXPECT_EQ(parsed["cached"], c.usage->cached);
      EXPECT_EQ(parsed["tokens_out"], c.usage->output);
      EXPECT_EQ(parsed["reasoning"], c.usage->reasoning);
    } else {
      // Unknown counts are left out rather than written as 0, so a reader can tell them from a
      // request that really used nothing.
      for (const char* absent : {"tokens_in", "cached", "tokens_out", "reasoning"}) EXPECT_FALSE(parsed.contains(absent));
    }
  }
}

TEST(UsageRecord, CountsNoRequestCanHaveAreDropped) {
  // Up to this bound a double still holds every whole number exactly. The cast comes first because
  // shifting a plain int this far would overflow.
  const json two_to_the_53 = int64_t{1} << 53;
  // A dropped count reads as 0 and is kept as text with its name and value, while the others
  // stand. The total is the upstream's when given, as the 7 beside two dropped counts shows, and
  // otherwise input plus output: 10 and 3 make 13. That sum may pass the bound the single counts
  // are held to.
  struct Case {
    const char* name;
    json usage;
    Usage read;
  } cases[] = {
      {"ordinary", {{"prompt_tokens", 10}, {"completion_tokens", 3}}, {10, 0, 3, 0, 13, {}}},
      {"at the bound", {{"prompt_tokens", two_to_the_53}, {"completion_tokens", two_to_the_53}}, {1ll << 53, 0, 1ll << 53, 0, 1ll << 54, {}}},
      {"past the bound and negative",
       {{"prompt_tokens", 9223372036854775807LL}, {"completion_tokens", -5}, {"total_tokens", 7}},
       {0, 0, 0, 0, 7, {"prompt_tokens=9223372036854775807", "completion_tokens=-5"}}},
      {"unsigned past int64 and a float past the bound",
       {{"prompt_tokens", 18446744073709551615ull}, {"completion_tokens", 1e300}},
       {0, 0, 0, 0, 0, {"prompt_tokens=18446744073709551615", "completion_tokens=1e+300"}}},
      {"details too",
       {{"prompt_tokens", 4}, {"completion_tokens", 2}, {"prompt_tokens_details", {{"cached_tokens", -1}}},
        {"completion_tokens_details", {{"reasoning_tokens", 1e20}}}},
       {4, 0, 2, 0, 6, {"cached_tokens=-1", "reasoning_tokens=1e+20"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Usage> read = parse_usage(c.usage);
    ASSERT_TRUE(read.has_value());
    // Compares the fields in one go, including the order in which dropped counts are listed.
    EXPECT_EQ(std::tie(read->input, read->cached, read->output, read->reasoning, read->total, read->dropped),
              std::tie(c.read.input, c.read.cached, c.read.output, c.read.reasoning, c.read.total, c.read.dropped));
  }
}

// Whatever a request names its model or session, its record stays within the length a reader takes.
TEST(UsageRecord, ARecordStaysWithinTheLengthLimit) {
  RequestRecord record{.method = "POST", .path = "/v1/responses", .session = std::string(1 << 20, '\x01'),
                       .model = std::string(1 << 20, 'm'), .status = 200, .usage = Usage{1, 0, 1, 0, 2}, .outcome = "completed"};
  std::string line = format_usage(record, "2026-12-17T09:39:27.123Z", 4444, std::string(1 << 20, 'h'));
  EXPECT_LT(line.size(), relay_defaults::max_usage_record_bytes);
  json parsed = json::parse(line);
  // The names are cut, not the finished line: it still parses, and the counts after them survive.
  EXPECT_EQ(parsed["model"], std::string(1024, 'm'));
  EXPECT_EQ(parsed["tokens_in"], 1);
}

// Finds a free loopback port for a relay that must be told its number in advance. The address
// keeps port 0, which makes the kernel choose one, and getsockname reads the choice back. The
// socket is closed so that the relay can bind the same port.
uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Lines in the file and its rotated predecessors.
size_t record_count(const std::filesystem::path& dir, const std::string& base) {
  size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The prefix also matches rotated names such as BASE.usage.jsonl.1. Callers add ".usage" to
    // the base to keep the relay's log lines out of the count.
    if (entry.path().filename().string().starts_with(base)) lines += std::ranges::count(read_file(entry.path()), '\n');
  }
  return lines;
}

// The launcher's view of the same files: `varnel usage` as a user runs it.
std::string varnel_usage_text(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(VARNEL_BIN), "usage"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Removes the output of an earlier call, so that what is read back belongs to this run.
  std::filesystem::remove(dir.file("varnel.out"));
  // The state directory is the test's own, where the relay writes its files. UTC makes the
  // launcher's days agree with the date the test works out itself.
  ChildProcess varnel(argv, {"VARNEL_STATE_DIR=" + dir.path(), "VARNEL_CONFIG=" + dir.file("config.toml"), "TZ=UTC"},
                      dir.file("varnel.out"), dir.file("varnel.err"));
  auto status = varnel.wait(20s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(dir.file("varnel.err"));
  return read_file(dir.file("varnel.out"));
}

// Output that is not JSON becomes a discarded value instead of an exception, and a check such as
// is_object then fails in the ordinary way.
json varnel_usage(const TempDir& dir, const std::vector<std::string>& args) {
  return json::parse(varnel_usage_text(dir, args), nullptr, false);
}

// A relay told to rotate past a small size goes on serving through every rotation, and the
// launcher reads each request once across the files.
TEST(UsageRecord, RotatingRelayRecordsEveryRequestOnce) {
  const std::string hostile = "h\"\\\x01\n";
  // The model's name picks the behaviour: "fail" gets a 400, "quiet" an answer without usage, any
  // other an answer followed by a chunk that has usage and no choices.
  FakeUpstream upstream([&](const json& body, size_t) {
    std::string model = body.value("model", "");
    if (model == "fail") return error_reply(400, "no such model");
    std::vector<json> chunks = {delta_chunk({{"role", "assistant"}, {"content", "ok"}}, "stop")};
    if (model != "quiet") {
      json usage = {{"prompt_tokens", 10},
                    {"completion_tokens", 3},
                    {"total_tokens", 13},
                    {"prompt_tokens_details", {{"cached_tokens", 4}}},
                    {"completion_tokens_details", {{"reasoning_tokens", 1}}}};
      chunks.push_back(json{{"choices", json::array()}, {"usage", usage}});
    }
    return stream(chunks);
  });
  TempDir dir(std::filesystem::temp_directory_path().string());
  const uint16_t port = unused_port();
  const std::string base = "brellix-" + std::to_string(port);
  // 1500 bytes are too few for the records of this test, so both the log and the usage file have
  // to rotate while requests are coming in.
  ChildProcess relay({std::string(BRELLIX_BIN), "--port", std::to_string(port), "--upstream", upstream.base_url(), "--log-file",
                      dir.file(base + ".log"), "--usage-file", dir.file(base + ".usage.jsonl"), "--rotate-bytes", "1500"},
                     {"BRELLIX_API_KEY=", "OPENAI_API_KEY="}, dir.file("out"), dir.file("err"));
  ASSERT_TRUE(wait_until([&] { return read_file(dir.file(base + ".log")).find("listening on") != std::string::npos; }))
      << read_file(dir.file("err"));

  // Divisible by three, so that each of the three sessions gets the same eight requests.
  constexpr int requests = 24;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20s);
  for (int i = 0; i < requests; ++i) {
    std::string model = i == 5 ? "quiet" : i == 7 ? "fail" : i == 9 ? hostile : "m";
    json body = {{"model", model},
                 {"stream", true},
                 {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "hi"}}}}}}}};
    auto answer = client.Post("/v1/responses", {{"session-id", "s" + std::to_string(i % 3)}}, body.dump(),
                              "application/json");
    ASSERT_TRUE(answer) << "request " << i << " after " << record_count(dir.path(), base + ".usage") << " records";
    // The failed request answers 200 as well: its failure is told inside the stream, by the
    // terminal event checked next.
    EXPECT_EQ(answer->status, 200);
    std::string terminal = i == 7 ? "response.failed" : "response.completed";
    EXPECT_NE(answer->body.find(terminal), std::string::npos) << i << ": " << answer->body;
  }
  // A record is written as its response ends, after the client has the last byte.
  ASSERT_TRUE(wait_until([&] { return record_count(dir.path(), base + ".usage") == requests; }))
      << record_count(dir.path(), base + ".usage");
  EXPECT_TRUE(std::filesystem::exists(dir.file(base + ".usage.jsonl.1")));
  EXPECT_TRUE(std::filesystem::exists(dir.file(base + ".log.1")));
  EXPECT_FALSE(std::filesystem::exists(dir.file(base + ".log.9"))) << "at most eight rotated files are kept";
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with(base)) {
      // No file passes the limit even by its last record, so the relay has to rotate before a
      // write that would not fit, not after it.
      EXPECT_LE(entry.file_size(), 1500u) << entry.path();
    }
  }

  json by_session = varnel_usage(dir, {"--all", "--by", "session", "--json", "--since", "1d"});
  ASSERT_TRUE(by_session.is_object());
  EXPECT_EQ(by_session["total"]["requests"], requests);
  EXPECT_EQ(by_session["total"]["failures"], 1);
  // Every request but the failure and the one without usage.
  EXPECT_EQ(by_session["total"]["tokens_in"], 10 * (requests - 2));
  // 22 of the 24 requests have usage, so the sums are 220 in, 88 cached, 66 out and 22 reasoning;
  // the prices below build on them.
  EXPECT_EQ(by_session["total"]["cached"], 4 * (requests - 2));
  EXPECT_EQ(by_session["total"]["tokens_out"], 3 * (requests - 2));
  EXPECT_EQ(by_session["total"]["reasoning"], 1 * (requests - 2));
  // Without prices the cost is null, not 0, which would read as free.
  EXPECT_EQ(by_session["total"]["cost"], nullptr);
  ASSERT_EQ(by_session["rows"].size(), 3u);
  for (const json& row : by_session["rows"]) EXPECT_EQ(row["requests"], requests / 3) << row;

  json by_model = varnel_usage(dir, {"--all", "--by", "model", "--json"});
  std::map<std::string, json> models;
  // Keyed by name, so the checks do not depend on the order of the rows.
  for (const json& row : by_model["rows"]) models[row["model"].get<std::string>()] = row;
  ASSERT_TRUE(models.contains(hostile)) << by_model.dump();
  EXPECT_EQ(models[hostile]["requests"], 1);
  // Null says that no usage is known for any of this model's requests.
  EXPECT_EQ(models["quiet"]["tokens_in"], nullptr);
  EXPECT_EQ(models["fail"]["failures"], 1);
  // All but the three requests with a special name: 21.
  EXPECT_EQ(models["m"]["requests"], requests - 3);

  json by_port = varnel_usage(dir, {"--all", "--by", "port", "--json"});
  // The rotated files of one relay must come together in a single row.
  ASSERT_EQ(by_port["rows"].size(), 1u);
  EXPECT_EQ(by_port["rows"][0]["port"], port);

  // With the profile's prices, per million: 132 uncached input at 1, 88 cached at 0.5, 66 output at 2.
  std::ofstream(dir.file("config.toml")) << "[profiles.work]\nprovider = \"custom\"\nport = " << port
                                         << "\nprice_input = 1.0\nprice_cached_input = 0.5\nprice_output = 2.0\n";
  std::string table = varnel_usage_text(dir, {"work"});
  // Drops the first line, whose text is not checked here, so the comparison starts at the column
  // headings.
  table.erase(0, table.find('\n') + 1);
  char today[16];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(today, sizeof today, "%Y-%m-%d", &utc);
  EXPECT_EQ(table, fmt::format("DAY         REQUESTS  FAILED  INPUT  CACHED  OUTPUT  REASONING     COST\n"
                               "{}        24       1    220      88      66         22  $0.0003\n"
                               "TOTAL             24       1    220      88      66         22  $0.0003\n",
                               today));
  json priced = varnel_usage(dir, {"--json", "work"});
  // 132 + 44 + 132 makes 308 millionths. The table shows only four decimals, so the exact cost is
  // checked here; reasoning tokens are part of the output and add nothing of their own.
  EXPECT_NEAR(priced["total"]["cost"].get<double>(), 308e-6, 1e-12);
  EXPECT_FALSE(std::filesystem::exists(dir.file(base + ".pid"))) << "usage starts no relay";
}

}  // namespace usage_records_test
}  // namespace brellix::testing
