#include "codex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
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
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  testing::Sandbox sandbox;
  std::filesystem::path record = sandbox.root / "codex-runs.jsonl";
  testing::ScopedEnv env;
};

ProviderProfile provider(std::string name, std::string key_env, std::optional<std::string> key = std::nullopt) {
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
  auto command = build_codex_command(launch);
  ASSERT_TRUE(command) << command.error().report();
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
  box.env.set("OPENAI_API_KEY", "sk-from-env");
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
  box.env.unset("DEEPSEEK_API_KEY");
  CodexLaunch launch{.codex_bin = "codex", .provider = provider("deepseek", "DEEPSEEK_API_KEY"),
                     .relay_url = "http://relay.lan:9000/v1"};
  auto first = build_codex_command(launch);
  auto second = build_codex_command(launch);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->argv[6], R"(model_providers.varnel.base_url="http://relay.lan:9000/v1")");
  EXPECT_EQ(first->argv[10], R"(model_providers.varnel.env_key="VARNEL_RELAY_API_KEY")");
  ASSERT_EQ(first->env.size(), 2u);
  EXPECT_EQ(first->env[0].first, "VARNEL_RELAY_API_KEY");
  EXPECT_EQ(first->env[1].first, "OPENAI_API_KEY");
  const std::string& placeholder = first->env[0].second;
  EXPECT_EQ(first->env[1].second, placeholder);
  EXPECT_EQ(second->env, first->env);
  EXPECT_EQ(placeholder.size(), 22u);
  EXPECT_TRUE(std::ranges::all_of(placeholder, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
      << placeholder;
  for (const auto& arg : first->argv) EXPECT_EQ(arg.find(placeholder), std::string::npos) << arg;
}

TEST(CodexCommand, MissingCodexNamesTheBinaryAndKeepsTheLookupError) {
  CodexSandbox box;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"codex-missing", R"("codex-missing")"},
      {"/nowhere/co\"dex", R"("/nowhere/co\"dex")"},
  };
  for (const auto& [bin, quoted] : cases) {
    auto command = build_codex_command({.codex_bin = bin, .provider = provider("openai", "OPENAI_API_KEY")});
    ASSERT_FALSE(command);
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
  auto status = exec_codex({.argv = {box.codex().string()}});
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(status->code(), std::nullopt);
}

// The terminal sends Ctrl-C to varnel and Codex alike: Codex gets the default action, varnel lives on.
TEST(CodexExec, InterruptEndsCodexButNotTheLauncher) {
  CodexSandbox box;
  for (int sig : {SIGINT, SIGQUIT}) {
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    box.env.set("FAKE_CODEX_SIGNAL", std::to_string(sig));
    box.env.set("FAKE_CODEX_SIGNAL_PARENT", "1");
    auto status = exec_codex({.argv = {box.codex().string()}});
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_EQ(status->signal(), sig) << status->describe();
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "handler of signal " << sig << " not restored";
  }
}

TEST(CodexExec, StartFailureIsTheSystemError) {
  CodexSandbox box;
  auto missing = exec_codex({.argv = {(box.sandbox.bin / "vanished").string()}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().chain(), ElementsAre(Error::from_errno(ENOENT).message()));
}

// ---- shell_join

TEST(ShellJoin, RendersWords) {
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
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", "-", "_", ".", "/", ":", "=", "+", " ", "\t", "\n", "'", "\"", "\\", "$", "`", "!", "*",
      "?", "~", "#", "&", ";", "|", "<", ">", "(", ")", "{", "}", "[", "]", "%", "^", ",", "\x7f", "\x01",
      "\u00e9", "\u4e2d", "\U0001F600", "''", "'\\''"};
  std::string word;
  for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n) {
    word += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
  }
  return word;
}

TEST(ShellJoin, AShellReadsTheLineBackAsTheSameWords) {
  std::mt19937 rng(20240611);
  std::vector<std::vector<std::string>> rounds(300);
  std::string script;
  for (auto& words : rounds) {
    for (int n = std::uniform_int_distribution<int>(1, 6)(rng); n > 0; --n) words.push_back(random_word(rng));
    script += "printf '%s\\0' " + shell_join(words) + "\n";
  }
  auto output = run_captured({.program = "/bin/sh", .args = {"-c", script}});
  ASSERT_TRUE(output) << output.error().report();
  ASSERT_TRUE(output->status.success()) << output->err;
  std::string_view read = output->out;
  for (const auto& words : rounds) {
    std::vector<std::string> got;
    for (size_t i = 0; i < words.size() && !read.empty(); ++i) {
      size_t end = read.find('\0');
      got.emplace_back(read.substr(0, end));
      read.remove_prefix(std::min(end + 1, read.size()));
    }
    ASSERT_EQ(got, words) << shell_join(words);
  }
  EXPECT_TRUE(read.empty());
}

// ---- TOML literals

std::string random_utf8(std::mt19937& rng) {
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
    if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
    if (cp < 0x80) {
      text += static_cast<char>(cp);
    } else if (cp < 0x800) {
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
    auto parsed = toml::parse(document);
    ASSERT_TRUE(parsed) << document << "\n" << parsed.error().description();
    ASSERT_EQ(parsed.table()["v"].value<std::string>(), text) << document;
  }
}

TEST(TomlValue, ArraysReadBackAsTheSameTexts) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> texts(std::uniform_int_distribution<size_t>(0, 4)(rng));
    for (auto& t : texts) t = random_utf8(rng);
    std::string document = "v = " + toml_value::string_array(texts);
    auto parsed = toml::parse(document);
    ASSERT_TRUE(parsed) << document << "\n" << parsed.error().description();
    const toml::array* array = parsed.table()["v"].as_array();
    ASSERT_NE(array, nullptr);
    std::vector<std::string> read;
    for (const auto& element : *array) read.push_back(element.value<std::string>().value_or("<not a string>"));
    ASSERT_EQ(read, texts) << document;
  }
  EXPECT_EQ(toml_value::string_array(std::vector<std::string>{"text"}), R"(["text"])");
}

// ---- model catalog

std::vector<std::string> slugs(const json& catalog) {
  std::vector<std::string> out;
  for (const auto& entry : catalog["models"]) out.push_back(entry["slug"]);
  return out;
}

TEST(CodexCatalog, FileLayoutByteForByte) {
  CodexSandbox box;
  auto path = write_provider_model_catalog("codex", provider("z", "ZAI_API_KEY"), 4444, std::nullopt);
  ASSERT_TRUE(path) << path.error().report();
  ASSERT_TRUE(*path);
  EXPECT_EQ(**path, box.sandbox.state / "models-z-4444.json");
  // Every key in byte order at every depth; template members the entry sets are replaced, the
  // others kept as Codex printed them.
  EXPECT_EQ(box.sandbox.read(**path), R"({
  "models": [
    {
      "apply_patch_tool_type": "freeform",
      "base_instructions": "line one\nline \"two\"",
      "context_window": 1000000,
      "description": "Z.ai's flagship model for coding and long-horizon tasks with configurable reasoning effort.",
      "display_name": "GLM-5.2",
      "empty_array": [],
      "empty_object": {},
      "input_modalities": [
        "text"
      ],
      "max_context_window": 1000000,
      "max_output_tokens": -1,
      "priority": 0,
      "slug": "glm-5.2",
      "supported_in_api": true,
      "supports_image_detail_original": false,
      "supports_reasoning_summaries": false,
      "supports_search_tool": false,
      "visibility": "list",
      "zeta": {
        "B": "café/\u0001",
        "a": [
          true,
          {
            "x": 1.5,
            "y": null
          }
        ],
        "b": 1
      }
    }
  ]
})");
  auto runs = box.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], json({"debug", "models", "--bundled"}));
}

TEST(CodexCatalog, ProviderModelsAndTheCustomEntry) {
  struct Case {
    std::optional<std::string> model;
    std::vector<std::string> slugs;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"deepseek-v4-pro", "deepseek-v4-flash"}},
      {"deepseek-v4-flash", {"deepseek-v4-pro", "deepseek-v4-flash"}},
      {"my-model", {"deepseek-v4-pro", "deepseek-v4-flash", "my-model"}},
      {"DeepSeek-V4-Pro", {"deepseek-v4-pro", "deepseek-v4-flash", "DeepSeek-V4-Pro"}},
  };
  CodexSandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.value_or("no model"));
    auto path = write_provider_model_catalog("codex", provider("deepseek", "DEEPSEEK_API_KEY"), 4444, c.model);
    ASSERT_TRUE(path && *path);
    json catalog = json::parse(box.sandbox.read(**path));
    ASSERT_EQ(slugs(catalog), c.slugs);
    for (size_t i = 0; i < c.slugs.size(); ++i) EXPECT_EQ(catalog["models"][i]["priority"], i);
    EXPECT_EQ(catalog["models"][1]["display_name"], "DeepSeek-V4-Flash");
    if (c.slugs.size() == 3) {
      const json& custom = catalog["models"][2];
      EXPECT_EQ(custom["display_name"], *c.model);
      EXPECT_EQ(custom["description"], "Custom deepseek model selected for this launch.");
      EXPECT_EQ(custom["context_window"], 128000);
      EXPECT_EQ(custom["max_context_window"], 128000);
    }
  }
}

TEST(CodexCatalog, ProvidersWithoutModelsWriteNothingAndRunNothing) {
  CodexSandbox box;
  for (std::string name : {"openai", "custom"}) {
    for (std::optional<std::string> model : {std::optional<std::string>(), std::optional<std::string>("m1")}) {
      auto path = write_provider_model_catalog("codex", provider(name, "OPENAI_API_KEY"), 4444, model);
      ASSERT_TRUE(path) << path.error().report();
      EXPECT_FALSE(*path);
    }
  }
  EXPECT_TRUE(box.runs().empty());
  EXPECT_FALSE(std::filesystem::exists(box.sandbox.state));
}

TEST(CodexCatalog, FailuresKeepAnEarlierFile) {
  struct Case {
    std::string codex_bin;
    std::string catalog;
    std::vector<std::string> chain;  // empty entries match any cause
  };
  const std::vector<Case> cases = {
      {"no-such-codex", "realistic", {R"(reading bundled model catalog from "no-such-codex")", ""}},
      {"codex", "fail:3", {"codex debug models --bundled exited with exit status: 3"}},
      {"codex", "not-json", {"parsing bundled Codex model catalog JSON", ""}},
      {"codex", "empty", {"bundled Codex model catalog did not contain any models"}},
      {"codex", "string-first", {"bundled Codex model template was not a JSON object"}},
  };
  CodexSandbox box;
  auto path = model_catalog_file("kimi", 4444);
  ASSERT_TRUE(path);
  ASSERT_TRUE(write_file(*path, "earlier"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalog);
    box.env.set("FAKE_CODEX_CATALOG", c.catalog);
    auto written = write_provider_model_catalog(c.codex_bin, provider("kimi", "MOONSHOT_API_KEY"), 4444, "m1");
    ASSERT_FALSE(written);
    const auto& chain = written.error().chain();
    ASSERT_EQ(chain.size(), c.chain.size()) << written.error().report();
    for (size_t i = 0; i < chain.size(); ++i) {
      if (c.chain[i].empty()) {
        EXPECT_FALSE(chain[i].empty());
      } else {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    }
    EXPECT_EQ(box.sandbox.read(*path), "earlier");
  }
}

TEST(CodexCatalog, SignalOfTheCatalogCommand) {
  CodexSandbox box;
  std::filesystem::path script = box.sandbox.bin / "killed-codex";
  ASSERT_TRUE(write_file(script, "#!/bin/sh\nkill -9 $$\n"));
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto written = write_provider_model_catalog(script.string(), provider("groq", "GROQ_API_KEY"), 1, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().chain(), ElementsAre("codex debug models --bundled exited with signal: 9 (SIGKILL)"));
}

TEST(CodexCatalog, StateDirAndWriteFailures) {
  CodexSandbox box;
  std::filesystem::path blocker = box.sandbox.root / "a-file";
  ASSERT_TRUE(write_file(blocker, ""));
  box.env.set("VARNEL_STATE_DIR", (blocker / "state").string());
  auto no_dir = write_provider_model_catalog("codex", provider("xai", "XAI_API_KEY"), 4444, std::nullopt);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "creating state dir " + (blocker / "state").string());

  box.env.set("VARNEL_STATE_DIR", box.sandbox.state.string());
  std::filesystem::create_directories(box.sandbox.state / "models-xai-4444.json");
  auto no_write = write_provider_model_catalog("codex", provider("xai", "XAI_API_KEY"), 4444, std::nullopt);
  ASSERT_FALSE(no_write);
  EXPECT_THAT(no_write.error().chain(),
              ElementsAre("writing model catalog " + (box.sandbox.state / "models-xai-4444.json").string(),
                          Error::from_errno(EISDIR).message()));
}

TEST(CodexCatalog, FileNames) {
  CodexSandbox box;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deepseek", "models-deepseek-4444.json"},
      {"a/b c", "models-a-b-c-4444.json"},
      {"Open_AI-2", "models-Open_AI-2-4444.json"},
      {"caf\u00e9\U0001F600.x", "models-caf---x-4444.json"},
  };
  for (const auto& [name, file] : cases) {
    auto path = model_catalog_file(name, 4444);
    ASSERT_TRUE(path) << path.error().report();
    EXPECT_EQ(*path, box.sandbox.state / file);
  }
  EXPECT_TRUE(std::filesystem::is_directory(box.sandbox.state));
}

TEST(CodexCatalog, TemplateEntryReplacesAndKeeps) {
  json model_template = {{"priority", "high"}, {"context_window", {{"nested", true}}}, {"kept", {{"z", 1}, {"a", 2}}},
                         {"input_modalities", nullptr}};
  auto entry = catalog_entry_from_template(model_template, {"s", "S", "d", 42}, 5);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, json({{"slug", "s"},
                          {"display_name", "S"},
                          {"description", "d"},
                          {"priority", 5},
                          {"visibility", "list"},
                          {"supported_in_api", true},
                          {"context_window", 42},
                          {"max_context_window", 42},
                          {"input_modalities", {"text"}},
                          {"supports_search_tool", false},
                          {"supports_image_detail_original", false},
                          {"supports_reasoning_summaries", false},
                          {"kept", {{"z", 1}, {"a", 2}}}}));
  for (const json& not_object : {json("x"), json::array(), json(), json(1)}) {
    auto refused = catalog_entry_from_template(not_object, {"s", "S", "d", 42}, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "bundled Codex model template was not a JSON object");
  }
}

TEST(CodexCatalog, BundledTemplateIsTheFirstModelOfTheWholeDocument) {
  const std::string none = "bundled Codex model catalog did not contain any models";
  const std::string unparsable = "parsing bundled Codex model catalog JSON";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \n{\"models\": [{\"b\": [1, {\"c\": 2.5}], \"a\": null}, {\"slug\": \"second\"}]}\n\t", ""},
      {R"({"x": {"models": [{"a": 1}]}, "models": [[1, [2]], 3]})", ""},
      {R"({"models": [{"old": 1}], "models": ["later"]})", ""},
      {R"({"models": ["first"], "models": {}})", none},
      {R"({"models": []})", none},
      {R"({"models": {"0": {}}})", none},
      {R"({"other": [{}]})", none},
      {R"([{"models": [{}]}])", none},
      {R"("models")", none},
      {R"({"models": [{}]} {})", unparsable},
      {R"({"models": [{"a": "\x"}]})", unparsable},
      {"{\"models\": [{\"a\": \"\xff\"}]}", unparsable},
      {"", unparsable},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto found = bundled_model_template(text);
    if (message.empty()) {
      ASSERT_TRUE(found) << found.error().report();
      EXPECT_EQ(*found, json::parse(text)["models"][0]);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), message);
      EXPECT_EQ(found.error().chain().size(), message == unparsable ? 2u : 1u);
    }
  }
}

// Random JSON-like texts: documents with a "models" member, cut, spliced and sprinkled with bytes that
// JSON treats specially, so that about half of them are not JSON at all.
std::string random_catalog_text(std::mt19937& rng) {
  static const std::vector<std::string> valid = {
      "0", "-0", "-12.5e+3", "1E2", "123456789012345678901234567890", "true", "false", "null", R"("")",
      R"("a\"b\\c\/\b\f\n\r\t")", R"("\u00e9\uD83D\uDE00")", "\"caf\xc3\xa9\xf0\x9f\x98\x80\"", "\"\x7f\"", "[]",
      "{}", R"({"models":[{"k":[1,{"z":null}]}]})", R"({"models":"x"})"};
  static const std::vector<std::string> invalid = {
      "01", "1.", ".5", "-", "1e", "nul", "tru", R"("\uDE00")", R"("\uD83Dx")", R"("\x")", "\"\xc3\"",
      "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\x01\"", "[1,]", "{\"a\":1,}", "[1 2]",
      "{\"a\" 1}", "{1:2}"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto blank = [&] { return std::string(" \t\r\n").substr(pick(4), pick(2)); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 3 ? 0 : pick(4)) {
      case 0: return pick(16) ? valid[pick(valid.size())] : invalid[pick(invalid.size())];
      case 1: {
        std::string out = "[" + blank();
        for (size_t n = pick(4); n > 0; --n) out += value(depth + 1) + blank() + (n > 1 ? "," + blank() : "");
        return out + "]";
      }
      default: {
        std::string out = "{" + blank();
        for (size_t n = pick(4); n > 0; --n) {
          std::string key = pick(3) == 0 ? R"("models")" : pick(2) ? R"("mod\u0065ls")" : R"("k")";
          out += key + blank() + ":" + blank() + value(depth + 1) + (n > 1 ? "," + blank() : "");
        }
        return out + "}";
      }
    }
  };
  std::string text = blank() + R"({"models": [)" + value(1) + "," + value(1) + "]," + R"("b":)" + value(0) + "}" + blank();
  if (pick(3) == 0) {
    static const std::string noise = "{}[],:\"\\ \n0-eE.tfnu\x01\xc3\xa9\xff";
    size_t at = pick(text.size() + 1);
    switch (pick(3)) {
      case 0: text.erase(at, 1); break;
      case 1: text.insert(at, 1, noise[pick(noise.size())]); break;
      default: text.resize(at);
    }
  }
  return text;
}

TEST(CodexCatalog, BundledTemplateAgreesWithAFullParse) {
  std::mt19937 rng(99);
  int accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = random_catalog_text(rng);
    json parsed = json::parse(text, nullptr, false);
    auto found = bundled_model_template(text);
    if (parsed.is_discarded()) {
      ASSERT_FALSE(found) << text;
      ASSERT_EQ(found.error().message(), "parsing bundled Codex model catalog JSON") << text;
      continue;
    }
    ++accepted;
    const json* models = parsed.is_object() && parsed.contains("models") ? &parsed["models"] : nullptr;
    if (models && models->is_array() && !models->empty()) {
      ASSERT_TRUE(found) << text << "\n" << found.error().report();
      ASSERT_EQ(*found, models->front()) << text;
    } else {
      ASSERT_FALSE(found) << text;
      ASSERT_EQ(found.error().message(), "bundled Codex model catalog did not contain any models") << text;
    }
  }
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace varnel
