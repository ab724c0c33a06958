/*
 * Runs varnel as a separate process and pins what a person at a shell sees: the text, the stream
 * it goes to and the exit status. Success is 0, a runtime error 1 and a usage error 2. Each test
 * makes its own UserHome, so a config file or variable set in one test does not reach the next.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "harness.h"
#include "provider.h"

namespace varnel {
namespace cli_test {

using testing::UserHome;
using testing::varnel_binary;

TEST(Cli, HelpAndVersionGoToStandardOutput) {
  UserHome sandbox;
  auto version = sandbox.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "varnel 0.2.1\n");
  EXPECT_EQ(version.err, "");

  auto help = sandbox.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("varnel launches Codex CLI through brellix for OpenAI-compatible providers.\n"));
  EXPECT_NE(help.out.find("\nCommands:\n  run "), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST(Cli, UsageErrorsGoToStandardErrorWithStatusTwo) {
  UserHome sandbox;
  // 65536 is one above the highest port, 65535, and \xff cannot occur in UTF-8. The others lack a
  // command, a subcommand or the value of an option.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--model", "x"}, {"run", "--port", "65536"}, {"relay"}, {"relay", "status", "--port"},
           {"run", "bad\xff"}}) {
    auto result = sandbox.run(args);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
  }
  EXPECT_TRUE(sandbox.run({"relay"}).err.starts_with("Manage relay processes directly\n\nUsage: varnel relay <COMMAND>"));
}

TEST(Cli, RuntimeErrorsPrintTheirChainWithStatusOne) {
  UserHome sandbox;
  auto help = sandbox.run({"help"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, "Error: use `varnel --help` for help\n");

  // The message shows "foo" for " Foo ", so the name is trimmed and lowercased before it is looked
  // up and reported.
  auto unknown = sandbox.run({"run", "--provider", " Foo "});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: unknown provider \"foo\"; use --upstream/--api-key-env with --provider custom\n");

  std::filesystem::create_directories(sandbox.config.parent_path());
  ASSERT_TRUE(write_file(sandbox.config, "[profiles.a]\nmodel = 1\n"));
  auto broken = sandbox.run({"profiles"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "Error: parsing " + sandbox.config.string() +
                            "\n\nCaused by:\n    missing field `provider` at line 1, column 1\n");
}

TEST(Cli, ProvidersListsEveryBuiltInName) {
  UserHome sandbox;
  auto result = sandbox.run({"providers"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // One line per built-in name, in the table's order: the name, a tab, then what to know about it.
  std::vector<std::string> names;
  // The map sorts its keys and merges duplicates, so the order and number of lines are checked
  // through the vector instead.
  std::map<std::string, std::string> rest;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    // Has to stop the test: with npos, tab + 1 wraps to 0 and the whole line would count as both
    // name and text.
    ASSERT_NE(tab, std::string::npos) << line;
    names.push_back(line.substr(0, tab));
    rest[names.back()] = line.substr(tab + 1);
  }
  const auto table = builtin_provider_names();
  EXPECT_EQ(names, std::vector<std::string>(table.begin(), table.end()));
  EXPECT_EQ(rest["deepseek"], "default_model=deepseek-v4-pro");
  EXPECT_EQ(rest["custom"], "configure with --upstream and --api-key-env");
  EXPECT_EQ(rest["ollama"], "local server at http://localhost:11434/v1, started with `ollama serve`; no key");
  for (const auto& [name, text] : rest) {
    // Local servers describe how to start them instead of naming a default model. For the rest,
    // "default_model=" is 14 characters long, so a size above 14 means that a model follows.
    if (server_start_command(name)) continue;
    if (name != "custom") EXPECT_TRUE(text.starts_with("default_model=") && text.size() > 14) << name << ": " << text;
  }
  EXPECT_EQ(rest["kimi"], rest["moonshot"]);
  EXPECT_EQ(rest["xai"], rest["grok"]);
}

TEST(Cli, ProfilesAndTheBareInvocation) {
  UserHome sandbox;
  auto bare = sandbox.run({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_TRUE(bare.out.starts_with("No default profile is configured.\n\nStart with a built-in provider:\n"));
  EXPECT_TRUE(bare.out.ends_with("  varnel providers\n  varnel profiles\n  varnel --help\n"));
  // The line count covers the middle of the text, which the checks of its start and end leave
  // open.
  EXPECT_EQ(std::count(bare.out.begin(), bare.out.end(), '\n'), 14);
  EXPECT_EQ(sandbox.run({"profiles"}).out, "");
  EXPECT_FALSE(std::filesystem::exists(sandbox.config));

  std::filesystem::create_directories(sandbox.config.parent_path());
  ASSERT_TRUE(write_file(sandbox.config,
                         "[profiles.b]\nprovider = \"kimi\"\nmodel = \"kimi-k3\"\n[profiles.a]\nprovider = \"custom\"\n"));
  // The file has b before a, and the listing is sorted by name. The two leading spaces keep the
  // column where the default profile gets its star.
  EXPECT_EQ(sandbox.run({"profiles"}).out, "  a\tprovider=custom\tmodel=(unset)\n  b\tprovider=kimi\tmodel=kimi-k3\n");
  EXPECT_EQ(sandbox.run({}).out, bare.out) << "profiles alone do not make a default";

  ASSERT_TRUE(write_file(sandbox.config, "default_profile = \"b\"\n[profiles.b]\nprovider = \"kimi\"\n[profiles.a]\n"
                                         "provider = \"custom\"\n"));
  EXPECT_EQ(sandbox.run({"profiles"}).out, "  a\tprovider=custom\tmodel=(unset)\n* b\tprovider=kimi\tmodel=(unset)\n");
}

TEST(Cli, ConfigPathPrintsThePathWithoutNeedingTheFile) {
  UserHome sandbox;
  auto result = sandbox.run({"config-path"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, sandbox.config.string() + "\n");

  // Without the variable the path falls back to a fixed place under the home directory.
  sandbox.unset_env("VARNEL_CONFIG");
  EXPECT_EQ(sandbox.run({"config-path"}).out, (sandbox.home / ".config/varnel/config.toml").string() + "\n");
}

TEST(Cli, ALaunchOutlivesAClosedStandardError) {
  UserHome sandbox;
  // sh takes the first word after the script as $0 and the next as $1, so both paths arrive
  // without quoting trouble. 2>&- closes descriptor 2 before varnel starts, and exec makes the
  // status varnel's own.
  auto result = sandbox.run_program(
      "/bin/sh", {"-c", "exec \"$0\" run --provider openai --codex-bin \"$1\" 2>&-", varnel_binary().string(),
                  testing::fixture_path("fake_codex").string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST(Cli, BadEnvironmentOnlyMattersForTheCommandThatReadsIt) {
  UserHome sandbox;
  sandbox.set_env("VARNEL_PORT", "abc");
  EXPECT_EQ(sandbox.run({"profiles"}).status, 0);
  // relay status needs the port, so "abc" is a usage error there, while run --help answers without
  // rejecting it.
  EXPECT_EQ(sandbox.run({"relay", "status"}).status, 2);
  EXPECT_EQ(sandbox.run({"run", "--help"}).status, 0);
}

}  // namespace cli_test
}  // namespace varnel
