// The relay's log and usage files against what a shared or full disk does to them: planted links
// and FIFOs, a file-size limit mid-record, a file deleted under the running relay.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_upstream.h"
#include "relay_process.h"
#include "waiting.h"

namespace brellix::testing {
namespace record_files_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string key = "sk-record-files-9e2a";

FakeUpstream::Script counted_answer(json usage = {{"prompt_tokens", 10}, {"completion_tokens", 3}, {"total_tokens", 13}}) {
  return [usage](const json&, size_t) {
    return stream({delta_chunk({{"role", "assistant"}, {"content", "ok"}}, "stop"),
                   json{{"choices", json::array()}, {"usage", usage}}});
  };
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Whoever can write to the state directory can put a link or a FIFO where the relay's files go.
// The relay refuses to start, says which path, and leaves a link's target alone; it never blocks.
TEST(RecordFiles, PlantedLinksAndFifosAreRefusedAtStart) {
  struct Case {
    const char* name;
    const char* planted;
    bool fifo;
    const char* error;
  } cases[] = {
      {"a link as the usage file", "r.usage.jsonl", false, "opening the usage file: {} is a symbolic link, which is not followed here"},
      {"a link as the log", "r.log", false, "opening the log file: {} is a symbolic link, which is not followed here"},
      {"a FIFO as the usage file", "r.usage.jsonl", true, "opening the usage file: {} is not a regular file"},
      {"a FIFO as the log", "r.log", true, "opening the log file: {} is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(std::filesystem::temp_directory_path().string());
    const std::string planted = dir.file(c.planted);
    const std::string target = dir.file("target");
    std::ofstream(target) << "not the relay's\n";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, planted);
    }
    ChildProcess relay({BRELLIX_BIN, "--port", "0", "--upstream", "http://127.0.0.1:9/v1", "--log-file", dir.file("r.log"),
                        "--usage-file", dir.file("r.usage.jsonl")},
                       {"BRELLIX_API_KEY=" + key}, dir.file("out"), dir.file("err"));
    auto status = relay.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the relay blocked";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(read_file(dir.file("err")), "brellix: " + fmt::format(fmt::runtime(c.error), planted) + "\n");
    EXPECT_EQ(read_file(target), "not the relay's\n");
  }
}

// Told to stop while it is still starting, the relay stops: nothing before its loop holds SIGTERM
// back.
TEST(RecordFiles, SigtermStopsTheRelayAtEveryStage) {
  for (auto delay : {0ms, 2ms, 10ms, 50ms, 200ms}) {
    SCOPED_TRACE(delay.count());
    TempDir dir(std::filesystem::temp_directory_path().string());
    ChildProcess relay({BRELLIX_BIN, "--port", "0", "--upstream", "http://127.0.0.1:9/v1", "--log-file", dir.file("r.log"),
                        "--usage-file", dir.file("r.usage.jsonl")},
                       {"BRELLIX_API_KEY=" + key}, dir.file("out"), dir.file("err"));
    std::this_thread::sleep_for(delay);
    relay.signal(SIGTERM);
    auto status = relay.wait(5s);
    ASSERT_TRUE(status.has_value()) << read_file(dir.file("r.log"));
    EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
        << *status;
  }
}

// A record that does not fit (a full disk, here a file-size limit) must not leave half a line for
// the next record to be appended to: the file is cut back, the log says so once, and once writing
// works again so does the log.
TEST(RecordFiles, AFailedRecordIsCutBackToTheLastWholeLine) {
  TempDir dir(std::filesystem::temp_directory_path().string());
  const std::string usage = dir.file("r.usage.jsonl");
  constexpr rlim_t limit = 16384;
  const std::string old_line =
      R"({"time":"2026-12-01T00:00:00.000Z","port":1,"host":"h","model":"old","status":200,"outcome":"completed"})" "\n";
  std::string before;
  while (before.size() + old_line.size() < limit - 60) before += old_line;
  std::ofstream(usage) << before;

  FakeUpstream upstream(counted_answer());
  RelayProcess relay(upstream.base_url(), key, {"--usage-file", usage});
  ASSERT_NE(relay.port(), 0) << relay.log();
  // The soft limit alone, so that the test may lift it again.
  rlimit unlimited{};
  ASSERT_EQ(::prlimit(relay.process().pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0) << std::strerror(errno);
  rlimit small{limit, unlimited.rlim_max};
  ASSERT_EQ(::prlimit(relay.process().pid(), RLIMIT_FSIZE, &small, nullptr), 0) << std::strerror(errno);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(relay.port(), "/v1/responses", user_request("hi", "m"), key).status, 200);
  ASSERT_TRUE(wait_until([&] { return count_of(relay.log(), "POST /v1/responses") == 3; })) << relay.log();
  EXPECT_EQ(read_file(usage), before);
  EXPECT_EQ(count_of(relay.log(), "cannot write usage records to " + usage + ": File too large (os error 27)"), 1u)
      << relay.log();

  ASSERT_EQ(::prlimit(relay.process().pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(post(relay.port(), "/v1/responses", user_request("hi", "m"), key).status, 200);
  ASSERT_TRUE(relay.wait_log("usage records reach " + usage + " again; 3 were lost")) << relay.log();
  std::string after = read_file(usage);
  ASSERT_TRUE(after.starts_with(before));
  json record = json::parse(after.substr(before.size()), nullptr, false);
  EXPECT_EQ(record["tokens_in"], 10) << after.substr(before.size());
  EXPECT_TRUE(relay.process().wait(0ms) == std::nullopt) << "the relay keeps serving";
}

// A usage file deleted under a running relay would swallow every later record until a rotation.
TEST(RecordFiles, AUsageFileDeletedUnderTheRelayIsMadeAgain) {
  TempDir dir(std::filesystem::temp_directory_path().string());
  const std::string usage = dir.file("r.usage.jsonl");
  FakeUpstream upstream(counted_answer());
  RelayProcess relay(upstream.base_url(), key, {"--usage-file", usage});
  ASSERT_NE(relay.port(), 0) << relay.log();
  EXPECT_EQ(post(relay.port(), "/v1/responses", user_request("hi", "m"), key).status, 200);
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(usage), "\n") == 1; }));
  std::filesystem::remove(usage);
  EXPECT_EQ(post(relay.port(), "/v1/responses", user_request("hi", "m"), key).status, 200);
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(usage), "\n") == 1; })) << relay.log();
  EXPECT_EQ(json::parse(read_file(usage))["tokens_out"], 3);
  struct stat st {};
  ASSERT_EQ(::stat(usage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Counts no request can have are not recorded as usage, and the log names them.
TEST(RecordFiles, HostileCountsAreDroppedAndLogged) {
  TempDir dir(std::filesystem::temp_directory_path().string());
  const std::string usage = dir.file("r.usage.jsonl");
  FakeUpstream upstream(counted_answer(
      {{"prompt_tokens", 9223372036854775807LL}, {"completion_tokens", -5}, {"total_tokens", 3}}));
  RelayProcess relay(upstream.base_url(), key, {"--usage-file", usage});
  ASSERT_NE(relay.port(), 0) << relay.log();
  HttpAnswer answer = post(relay.port(), "/v1/responses", user_request("hi", "m"), key);
  ASSERT_FALSE(answer.events().empty()) << answer.body;
  json reported = answer.events().back()["response"]["usage"];
  EXPECT_EQ(reported["input_tokens"], 0) << reported;
  EXPECT_EQ(reported["output_tokens"], 0) << reported;
  ASSERT_TRUE(relay.wait_log("usage=dropped dropped_counts=prompt_tokens=9223372036854775807,completion_tokens=-5"))
      << relay.log();
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(usage), "\n") == 1; }));
  json record = json::parse(read_file(usage));
  EXPECT_FALSE(record.contains("tokens_in")) << record;
  EXPECT_FALSE(record.contains("tokens_out")) << record;
}

}  // namespace record_files_test
}  // namespace brellix::testing
