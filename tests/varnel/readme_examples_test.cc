// The README's and the manual page's examples are commands a user copies: each must at least parse.
// Every `varnel …` line of their example blocks runs against the stand-in Codex in a scratch home,
// with the keys set; none may end with a usage error (exit status 2).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace varnel::testing {
namespace readme_examples_test {

std::string source_text(const std::string& relative) {
  return slurp(std::filesystem::path(VARNEL_SOURCE_DIR) / relative);
}

// The lines of a document's example blocks: Markdown's ```sh fences, or a manual page's .nf/.fi.
std::vector<std::string> example_lines(const std::string& text, bool manual) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (manual ? line == ".nf" : line == "```sh") {
      inside = true;
    } else if (manual ? line == ".fi" : line == "```") {
      inside = false;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The varnel commands among `lines`: continued lines joined, the comment after them dropped, and
// "show | status | stop" read as one command for each last word.
std::vector<std::string> varnel_commands(const std::vector<std::string>& lines, bool manual) {
  std::vector<std::string> commands;
  std::string pending;
  for (std::string line : lines) {
    if (manual) {
      line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
      line = std::regex_replace(line, std::regex(R"(\\e)"), "\\");
    }
    line = std::regex_replace(line, std::regex(R"(\s+# .*$)"), "");
    if (!pending.empty()) {
      line = pending + " " + line;
      pending.clear();
    }
    if (line.ends_with("\\")) {
      pending = line.substr(0, line.size() - 1);
      continue;
    }
    if (!line.starts_with("varnel ") && line != "varnel") continue;
    std::vector<std::string> alternatives;
    for (size_t start = 0;;) {
      size_t bar = line.find(" | ", start);
      alternatives.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
    commands.push_back(alternatives.front());
    std::string stem = alternatives.front().substr(0, alternatives.front().rfind(' ') + 1);
    for (size_t i = 1; i < alternatives.size(); ++i) commands.push_back(stem + alternatives[i]);
  }
  return commands;
}

class ReadmeExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.add_fixture("codex", "fake_codex");
    std::filesystem::create_symlink(varnel_binary(), sandbox.bin / "varnel");
    for (const char* key : {"DEEPSEEK_API_KEY", "WORK_API_KEY", "MOONSHOT_API_KEY", "DASHSCOPE_API_KEY",
                            "OPENROUTER_API_KEY", "OPENAI_API_KEY", "VARNEL_RELAY_API_KEY", "ALICE_KEY"}) {
      sandbox.set_env(key, "sk-example");
    }
    // The examples' ports become free ones, the same example port the same free one, so that the
    // examples meet each other's relays as they would on the user's machine.
    std::ofstream config(sandbox.config);
    config << "default_profile = \"deepseek\"\n\n[profiles.deepseek]\nprovider = \"deepseek\"\nport = "
           << port_for("4444") << "\n";
  }

  void TearDown() override {
    for (const auto& [example, port] : ports) sandbox.run({"relay", "stop", "--port", port});
  }

  std::string port_for(const std::string& example) {
    auto [it, added] = ports.emplace(example, "");
    if (added) it->second = std::to_string(free_port());
    return it->second;
  }

  std::string with_free_ports(std::string command) {
    std::smatch match;
    std::string out;
    std::regex port(R"(--port (\d+))");
    while (std::regex_search(command, match, port)) {
      out += match.prefix().str() + "--port " + port_for(match[1].str());
      command = match.suffix().str();
    }
    return out + command;
  }

  // The commands among `lines` that ended with a usage error, with what they printed.
  std::vector<std::string> usage_errors(const std::vector<std::string>& commands) {
    std::vector<std::string> failed;
    for (const std::string& command : commands) {
      RunResult result = sandbox.run_program("/bin/sh", {"-c", with_free_ports(command)});
      if (result.status == 2) failed.push_back(command + "\n" + result.err);
    }
    return failed;
  }

  UserHome sandbox;
  std::map<std::string, std::string> ports;
};

TEST_F(ReadmeExamples, EveryCommandOfTheReadmeAndTheManualParses) {
  std::vector<std::string> commands = varnel_commands(example_lines(source_text("README.md"), false), false);
  std::vector<std::string> manual = varnel_commands(example_lines(source_text("doc/varnel.1"), true), true);
  ASSERT_GE(commands.size(), 20u) << "the README's examples were found";
  ASSERT_GE(manual.size(), 5u) << "the manual's examples were found";
  EXPECT_THAT(commands, ::testing::Contains("varnel models deepseek --json --refresh"));
  commands.insert(commands.end(), manual.begin(), manual.end());
  EXPECT_THAT(usage_errors(commands), ::testing::IsEmpty());
}

// The check bites: an example that does not parse is reported, one that merely fails is not.
TEST_F(ReadmeExamples, AnExampleThatDoesNotParseIsReported) {
  const std::string readme =
      "```sh\n"
      "varnel models deepseek --jsn          # a typo\n"
      "varnel doctor --provider nosuch\n"
      "varnel usage deepseek \\\n"
      "       --by model --json\n"
      "```\n";
  std::vector<std::string> commands = varnel_commands(example_lines(readme, false), false);
  EXPECT_THAT(commands, ::testing::ElementsAre("varnel models deepseek --jsn", "varnel doctor --provider nosuch",
                                               "varnel usage deepseek         --by model --json"));
  std::vector<std::string> failed = usage_errors(commands);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed.front(), ::testing::StartsWith("varnel models deepseek --jsn\nerror: unexpected argument '--jsn'"));
}

}  // namespace readme_examples_test
}  // namespace varnel::testing
