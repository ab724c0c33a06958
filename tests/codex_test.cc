#include "codex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include "toml_parser.h"

#include <nlohmann/json.hpp>

#include "files.h"
#include "harness.h"
#include "process.h"
#include "shell.h"
#include "toml_value.h"


namespace varnel {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;

// A sandbox whose bin folder holds the stand-in codex and is the whole PATH of this process.
struct CodexSandbox {
  CodexSandbox() {
    sandbox.add_fixture("codex", "fake_codex");
    env.set("PATH", sandbox.bin.string());
    env.set("VARNEL_STATE_DIR", sandbox.state.string());
    env.set("FAKE_CODEX_RECORD", record.string());
  }
  std::filesystem::path codex() const { return sandbox.bin / "codex"; }
  // One JSON object per run of the stand-in.
  std::vector<json> runs() const {
    // Without a run there is no file to read, and the result is empty. A line that is not valid
    // JSON throws and fails the test.
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  testing::Sandbox sandbox;
  // Derived from sandbox, so it must stay declared after it.
  std::filesystem::path record = sandbox.root / "codex-runs.jsonl";
  testing::ScopedEnv env;
};

// No key and an empty key differ: with nullopt the variable named by key_env is looked up, while
// an empty string means there is no key and stops the lookup.
ProviderProfile provider(std::string name, std::string key_env, std::optional<std::string> key = std::nullopt) {
  // The .invalid domain is reserved and never resolves, so nothing here can reach a real upstream.
  return ProviderProfile{.name = std::move(name), .upstream = "https://upstream.invalid/v1",
                         .api_key_env = std::move(key_env), .api_key = std::move(key)};
}

// ---- command construction

TEST(CodexCommand, WorkedExampleOfALocalRelayLaunch) {
  CodexSandbox box;
  box.env.set("DEEPSEEK_API_KEY", "sk-deep");
  CodexLaunch launch{.codex_bin = "codex",
                     .provider = provider("deepseek", "DEEPSEEK_API_KEY"),
                     .model = "deepseek-v4-pro",
                     .model_catalog = "/state/models-deepseek-4444.json",
                     .context_window = 128000,
                     .port = 4444,
                     .sandbox = SandboxMode::WorkspaceWrite,
                     .approval = ApprovalPolicy::Never};
  // The bare name codex comes back as a full path, because the command is looked up in PATH while
  // it is being built.
  auto command = build_codex_command(launch);
  ASSERT_TRUE(command) << command.error().report();
  // Values after -c are TOML, so strings carry their own quotes and the number does not; the
  // values of -m and -s are plain words. The provider name needs the x delimiter because its text
  // contains a parenthesis followed by a quote, which would end an ordinary raw string.
  EXPECT_THAT(command->argv,
              ElementsAre(box.codex().string(),                                               //
                          "-c", R"(model_provider="varnel")",                                 //
                          "-c", R"x(model_providers.varnel.name="varnel (deepseek)")x",         //
                          "-c", R"(model_providers.varnel.base_url="http://127.0.0.1:4444/v1")",  //
                          "-c", R"(model_providers.varnel.wire_api="responses")",             //
                          "-c", R"(model_providers.varnel.env_key="DEEPSEEK_API_KEY")",       //
                          "-c", R"(model_catalog_json="/state/models-deepseek-4444.json")",   //
                          "-m", "deepseek-v4-pro",                                            //
                          "-c", "model_context_window=128000",                                //
                          "-c", R"(approval_policy="never")",                                 //
                          "-s", "workspace-write"));
  // The key travels only in the environment, under the provider's own variable and again as
  // OPENAI_API_KEY. The arguments name the variable but never hold its value.
  EXPECT_THAT(command->env, ElementsAre(Pair("DEEPSEEK_API_KEY", "sk-deep"), Pair("OPENAI_API_KEY", "sk-deep")));
}

TEST(CodexCommand, LaunchKinds) {
  struct Case {
    std::string name;
    CodexLaunch launch;
    std::vector<std::string> args;  // after the Codex path
    EnvPairs env;
  };
  const std::string remote = "https://relay.example/v1";
  const std::vector<Case> cases = {
      {"openai direct",
       {.provider = provider("openai", "OPENAI_API_KEY")},
       {"-c", R"(approval_policy="never")", "-s", "workspace-write"},
       {}},
      {"openai through a remote relay",
       {.provider = provider("openai", "OPENAI_API_KEY", "sk-open"), .relay_url = remote, .model = "gpt-5.5",
        .context_window = 400000, .approval = ApprovalPolicy::OnRequest},
       {"-c", R"(model_provider="varnel")", "-c", R"x(model_providers.varnel.name="varnel (openai)")x", "-c",
        R"(model_providers.varnel.base_url="https://relay.example/v1")", "-c",
        R"(model_providers.varnel.wire_api="responses")", "-c", R"(model_providers.varnel.env_key="OPENAI_API_KEY")",
        "-m", "gpt-5.5", "-c", "model_context_window=400000", "-c", R"(approval_policy="on-request")", "-s",
        "workspace-write"},
       {{"OPENAI_API_KEY", "sk-open"}, {"OPENAI_API_KEY", "sk-open"}}},
      {"an empty explicit key is no key, and the variable is not consulted",
       {.provider = provider("kimi", "MOONSHOT_API_KEY", ""), .port = 5555, .sandbox = SandboxMode::ReadOnly,
        .approval = ApprovalPolicy::OnFailure},
       {"-c", R"(model_provider="varnel")", "-c", R"x(model_providers.varnel.name="varnel (kimi)")x", "-c",
        R"(model_providers.varnel.base_url="http://127.0.0.1:5555/v1")", "-c",
        R"(model_providers.varnel.wire_api="responses")", "-c",
        R"(model_providers.varnel.env_key="MOONSHOT_API_KEY")", "-c", R"(approval_policy="on-failure")", "-s",
        "read-only"},
       {}},
      {"danger-full-access drops approval and -s; extra arguments come last, unchanged",
       {.provider = provider("openai", "OPENAI_API_KEY"),
        .codex_args = {"-c", "approval_policy=\"never\"", "--search", "exec", ""},
        .sandbox = SandboxMode::DangerFullAccess,
        .approval = ApprovalPolicy::Untrusted},
       {"--dangerously-bypass-approvals-and-sandbox", "-c", "approval_policy=\"never\"", "--search", "exec", ""},
       {}},
      {"a model id with a quote and a backslash goes to -m unchanged",
       {.provider = provider("openai", "OPENAI_API_KEY"), .model = R"(my"model\1.5)", .context_window = 7},
       {"-m", R"(my"model\1.5)", "-c", "model_context_window=7", "-c", R"(approval_policy="never")", "-s",
        "workspace-write"},
       {}},
  };
  CodexSandbox box;
  box.env.set("MOONSHOT_API_KEY", "sk-moon");
  // Set to a value that no case expects: the explicit sk-open must win over it, and the direct
  // launches must not pass it on as a pair.
  box.env.set("OPENAI_API_KEY", "sk-from-env");
  // A copy, since the binary name and the resolved path are filled in below. That path exists only
  // once the sandbox does, so the table cannot hold it.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.launch.codex_bin = "codex";
    auto command = build_codex_command(c.launch);
    ASSERT_TRUE(command) << command.error().report();
    c.args.insert(c.args.begin(), box.codex().string());
    EXPECT_EQ(command->argv, c.args);
    EXPECT_EQ(command->env, c.env);
  }
}

TEST(CodexCommand, RemoteRelayWithoutKeyUsesAFixedPlaceholder) {
  CodexSandbox box;
  // Removes any value inherited from the caller's environment, which would otherwise be used as
  // the key.
  box.env.unset("DEEPSEEK_API_KEY");
  CodexLaunch launch{.codex_bin = "codex", .provider = provider("deepseek", "DEEPSEEK_API_KEY"),
                     .relay_url = "http://relay.lan:9000/v1"};
  auto first = build_codex_command(launch);
  auto second = build_codex_command(launch);
  ASSERT_TRUE(first && second);
  // Index 0 is the program and each setting takes two places, -c and its value, so the third
  // setting is at 6 and the fifth at 10.
  EXPECT_EQ(first->argv[6], R"(model_providers.varnel.base_url="http://relay.lan:9000/v1")");
  EXPECT_EQ(first->argv[10], R"(model_providers.varnel.env_key="VARNEL_RELAY_API_KEY")");
  ASSERT_EQ(first->env.size(), 2u);
  EXPECT_EQ(first->env[0].first, "VARNEL_RELAY_API_KEY");
  EXPECT_EQ(first->env[1].first, "OPENAI_API_KEY");
  const std::string& placeholder = first->env[0].second;
  EXPECT_EQ(first->env[1].second, placeholder);
  // Two builds must agree, which rules out a placeholder made at random for each launch.
  EXPECT_EQ(second->env, first->env);
  EXPECT_EQ(placeholder.size(), 22u);
  EXPECT_TRUE(std::ranges::all_of(placeholder, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
      << placeholder;
  // Arguments show up in process listings, so even the placeholder stays out of them.
  for (const auto& arg : first->argv) EXPECT_EQ(arg.find(placeholder), std::string::npos) << arg;
}

TEST(CodexCommand, MissingCodexNamesTheBinaryAndKeepsTheLookupError) {
  CodexSandbox box;
  // One bare name and one path with a slash. The quote inside the path must appear escaped in the
  // message, or the reader could not tell where the name ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"codex-missing", R"("codex-missing")"},
      {"/nowhere/co\"dex", R"("/nowhere/co\"dex")"},
  };
  for (const auto& [bin, quoted] : cases) {
    auto command = build_codex_command({.codex_bin = bin, .provider = provider("openai", "OPENAI_API_KEY")});
    ASSERT_FALSE(command);
    // The chain runs from the outer message to its cause, so the advice comes first and the lookup
    // error is kept behind it.
    EXPECT_THAT(command.error().chain(),
                ElementsAre("codex binary " + quoted + " not found in PATH; install Codex or set --codex-bin",
                            "cannot find binary path"));
  }
}

// ---- running Codex

TEST(CodexExec, PassesArgumentsAndEnvironmentAndReturnsTheExitStatus) {
  CodexSandbox box;
  box.env.set("FAKE_CODEX_EXIT", "3");
  box.env.set("FAKE_CODEX_SHOW_ENV", "DEEPSEEK_API_KEY,OPENAI_API_KEY,VARNEL_STATE_DIR");
  box.env.set("DEEPSEEK_API_KEY", "sk-deep");
  auto command = build_codex_command({.codex_bin = "codex",
                                      .provider = provider("deepseek", "DEEPSEEK_API_KEY"),
                                      .codex_args = {"exec", "it's a prompt"},
                                      .model = "deepseek-v4-flash"});
  ASSERT_TRUE(command);
  std::vector<std::string> sent(command->argv.begin() + 1, command->argv.end());
  auto status = exec_codex(*command);
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_EQ(status->code(), 3);
  auto runs = box.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], json(sent));
  EXPECT_EQ(runs[0]["env"], json({{"DEEPSEEK_API_KEY", "sk-deep"},
                                  {"OPENAI_API_KEY", "sk-deep"},
                                  {"VARNEL_STATE_DIR", box.sandbox.state.string()}}));
}

TEST(CodexExec, ASignalEndingCodexShowsInTheStatus) {
  CodexSandbox box;
  box.env.set("FAKE_CODEX_SIGNAL", std::to_string(SIGTERM));
  // Runs a bare command with no environment pairs, so the outcome depends on exec_codex alone.
  auto status = exec_codex({.argv = {box.codex().string()}});
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_EQ(status->signal(), SIGTERM);
  // A process ended by a signal has no exit code, so the code must be empty rather than 0, which
  // would read as success.
  EXPECT_EQ(status->code(), std::nullopt);
}

// The terminal sends Ctrl-C to varnel and Codex alike: Codex gets the default action, varnel lives on.
TEST(CodexExec, InterruptEndsCodexButNotTheLauncher) {
  CodexSandbox box;
  for (int sig : {SIGINT, SIGQUIT}) {
    // The struct keyword is required, because a function of the same name hides the type.
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    box.env.set("FAKE_CODEX_SIGNAL", std::to_string(sig));
    box.env.set("FAKE_CODEX_SIGNAL_PARENT", "1");
    auto status = exec_codex({.argv = {box.codex().string()}});
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_EQ(status->signal(), sig) << status->describe();
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    // The launcher may change its own handling only while Codex runs. If that stayed in place, a
    // later Ctrl-C would no longer act as it did before.
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "handler of signal " << sig << " not restored";
  }
}

TEST(CodexExec, StartFailureIsTheSystemError) {
  CodexSandbox box;
  // The path lies in a folder that exists, but no such file is there. The failed start must come
  // back as an error with ENOENT as its only link, not as the exit status of a child.
  auto missing = exec_codex({.argv = {(box.sandbox.bin / "vanished").string()}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().chain(), ElementsAre(Error::from_errno(ENOENT).message()));
}

// ---- shell_join

TEST(ShellJoin, RendersWords) {
  // Words made only of letters, digits and a few harmless signs stay bare; others go in single
  // quotes. A single quote cannot stand inside those, so it's closes them, adds an escaped quote
  // and opens them again. An empty word needs a pair of quotes, or it would vanish from the line.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"codex", "-c", R"(model_provider="varnel")"}, R"(codex -c 'model_provider="varnel"')"},
      {{"it's"}, R"('it'\''s')"},
      {{"a/b:c=d+e"}, "a/b:c=d+e"},
      {{"Az09-_./:=+"}, "Az09-_./:=+"},
      {{"two words"}, "'two words'"},
      {{"caf\u00e9"}, "'caf\u00e9'"},
      {{"$HOME", "*", "a;b"}, "'$HOME' '*' 'a;b'"},
      {{"-m", ""}, "-m ''"},
      {{}, ""},
  };
  for (const auto& [words, line] : cases) EXPECT_EQ(shell_join(words), line);
}

std::string random_word(std::mt19937& rng) {
  // Mixes shell syntax, control characters, multi-byte text and pieces that look like finished
  // quoting. NUL is missing because no program argument can contain it.
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", "-", "_", ".", "/", ":", "=", "+", " ", "\t", "\n", "'", "\"", "\\", "$", "`", "!", "*",
      "?", "~", "#", "&", ";", "|", "<", ">", "(", ")", "{", "}", "[", "]", "%", "^", ",", "\x7f", "\x01",
      "\u00e9", "\u4e2d", "\U0001F600", "''", "'\\''"};
  std::string word;
  // Zero pieces is a valid draw and gives the empty word.
  for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n) {
    word += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
  }
  return word;
}

TEST(ShellJoin, AShellReadsTheLineBackAsTheSameWords) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(20240611);
  std::vector<std::vector<std::string>> rounds(300);
  std::string script;
  for (auto& words : rounds) {
    // At least one word, because printf without arguments would still print one empty entry and
    // the output would no longer match.
    for (int n = std::uniform_int_distribution<int>(1, 6)(rng); n > 0; --n) words.push_back(random_word(rng));
    // printf repeats its format for each argument, so every word comes out followed by a NUL.
    // Words may contain spaces and newlines, which could not serve as separators.
    script += "printf '%s\\0' " + shell_join(words) + "\n";
  }
  auto output = run_captured({.program = "/bin/sh", .args = {"-c", script}});
  ASSERT_TRUE(output) << output.error().report();
  ASSERT_TRUE(output->status.success()) << output->err;
  std::string_view read = output->out;
  for (const auto& words : rounds) {
    std::vector<std::string> got;
    // Takes as many entries as this round had words. With two words, a NUL b NUL yields a, then b,
    // and leaves read at the start of the next round.
    for (size_t i = 0; i < words.size() && !read.empty(); ++i) {
      size_t end = read.find('\0');
      got.emplace_back(read.substr(0, end));
      read.remove_prefix(std::min(end + 1, read.size()));
    }
    ASSERT_EQ(got, words) << shell_join(words);
  }
  // Leftover output would mean that some word was split in two.
  EXPECT_TRUE(read.empty());
}

// ---- TOML literals

std::string random_utf8(std::mt19937& rng) {
  // Builds up to 24 code points. Each encoded length gets an equal share of the draws; picking
  // from the whole range at once would give mostly four-byte characters. A fifth share goes to the
  // characters a TOML string has to escape, and to the single quote and DEL.
  std::string text;
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  for (int n = pick(0, 24); n > 0; --n) {
    uint32_t cp;
    switch (pick(0, 4)) {
      case 0: cp = pick(0, 0x7f); break;
      case 1: cp = pick(0x80, 0x7ff); break;
      case 2: cp = pick(0x800, 0xffff); break;
      case 3: cp = pick(0x10000, 0x10ffff); break;
      default: cp = std::string_view("\"\\\b\t\n\f\r\x7f'")[pick(0, 8)];
    }
    // Surrogates have no valid UTF-8 form and a TOML parser must reject them, so they become the
    // replacement character.
    if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
    if (cp < 0x80) {
      text += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // The lead byte holds the top bits and each following byte six more: U+00E9 gives 0xc0 | 3
      // and 0x80 | 0x29, the bytes c3 a9.
      text += static_cast<char>(0xc0 | (cp >> 6));
      text += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      text += static_cast<char>(0xe0 | (cp >> 12));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      text += static_cast<char>(0xf0 | (cp >> 18));
      text += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return text;
}

TEST(TomlValue, StringsReadBackAsTheSameText) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text = random_utf8(rng);
    std::string document = "v = " + toml_value::string(text);
    // The result is tested as a bool and asked for error(), which toml++ offers only when built
    // without exceptions.
    auto parsed = toml::parse(document);
    ASSERT_TRUE(parsed) << document << "\n" << parsed.error().description();
    // The value is an optional, so a missing or non-string v compares unequal and fails here.
    ASSERT_EQ(parsed.table()["v"].value<std::string>(), text) << document;
  }
}

TEST(TomlValue, ArraysReadBackAsTheSameTexts) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    // Zero texts is included, so the empty array is read back too.
    std::vector<std::string> texts(std::uniform_int_distribution<size_t>(0, 4)(rng));
    for (auto& t : texts) t = random_utf8(rng);
    std::string document = "v = " + toml_value::string_array(texts);
    auto parsed = toml::parse(document);
    ASSERT_TRUE(parsed) << document << "\n" << parsed.error().description();
    const toml::array* array = parsed.table()["v"].as_array();
    ASSERT_NE(array, nullptr);
    std::vector<std::string> read;
    // The marker keeps a place for an element of another type, so the comparison fails and shows
    // where it stood.
    for (const auto& element : *array) read.push_back(element.value<std::string>().value_or("<not a string>"));
    ASSERT_EQ(read, texts) << document;
  }
  // The round trip accepts any valid spelling; this pins the exact one, without spaces or a
  // trailing comma.
  EXPECT_EQ(toml_value::string_array(std::vector<std::string>{"text"}), R"(["text"])");
}

}  // namespace
}  // namespace varnel
