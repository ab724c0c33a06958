/*
 * Exercises loading, saving and locating the configuration through real files. The fixture points
 * VARNEL_CONFIG at a path inside a sandbox home; a test then puts TOML text there or saves a
 * ConfigFile, and checks the loaded fields, the exact bytes on disk or the chain of error
 * messages. Load and save take no path: they look the variable up at each call, so a test can
 * redirect them midway. Since the environment belongs to the whole process, what a test sets there
 * must be undone before the next one.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include "tomlplusplus.h"

#include "config.h"
#include "files.h"
#include "harness.h"

namespace varnel {
namespace config_test {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither "nested" nor "dir" exists yet, so tests can tell whether load leaves the disk alone
    // and whether save creates the whole chain.
    path_ = sandbox_.root / "nested" / "dir" / "config.toml";
    ::setenv("VARNEL_CONFIG", path_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VARNEL_CONFIG"); }

  // The ASSERT inside returns only from this helper; the calling test carries on after a failed
  // write, with the failure recorded.
  void write(const std::string& text) {
    std::filesystem::create_directories(path_.parent_path());
    ASSERT_TRUE(write_file(path_, text));
  }

  testing::UserHome sandbox_;
  std::filesystem::path path_;
};

TEST_F(ConfigTest, MissingFileLoadsEmptyAndCreatesNothing) {
  auto config = ConfigFile::load();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->default_profile);
  EXPECT_TRUE(config->profiles.empty());
  // Checks the parent rather than the file, so that even an empty directory left behind by load
  // would fail.
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path()));
}

// Fields that were not set must leave no line at all, and profiles come out in byte order of their
// names: "d", "m", then the 0xC3 that starts "Ä" in UTF-8.
TEST_F(ConfigTest, SaveWritesOnlyWhatIsPresentInTheFixedOrder) {
  ConfigFile config;
  config.default_profile = "deepseek";
  config.profiles["deepseek"] = ProfileConfig{.provider = "deepseek", .model = "deepseek-v4-pro", .port = 4444,
                                              .approval = "never", .sandbox = "workspace-write",
                                              .context_window = 128000};
  // The name needs quotes in the header: a bare TOML key allows no space, and an unquoted dot
  // would split it into two nested tables.
  config.profiles["my work.llm"] = ProfileConfig{
      .provider = "custom", .model = "vendor/model", .upstream = "https://u/v1", .api_key_env = "K",
      .codex_bin = "c", .relay_bin = "r", .relay_url = "http://r", .codex_args = {"--search", "say \"hi\""}};
  config.profiles["Ärger"] = ProfileConfig{.provider = "kimi"};

  auto saved = config.save();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, path_);
  EXPECT_EQ(testing::slurp(path_),
            "default_profile = \"deepseek\"\n"
            "\n"
            "[profiles.deepseek]\n"
            "provider = \"deepseek\"\n"
            "model = \"deepseek-v4-pro\"\n"
            "port = 4444\n"
            "approval = \"never\"\n"
            "sandbox = \"workspace-write\"\n"
            "context_window = 128000\n"
            "\n"
            "[profiles.\"my work.llm\"]\n"
            "provider = \"custom\"\n"
            "model = \"vendor/model\"\n"
            "upstream = \"https://u/v1\"\n"
            "api_key_env = \"K\"\n"
            "codex_bin = \"c\"\n"
            "relay_bin = \"r\"\n"
            "relay_url = \"http://r\"\n"
            "codex_args = [\n"
            "    \"--search\",\n"
            "    \"say \\\"hi\\\"\",\n"
            "]\n"
            "\n"
            "[profiles.\"Ärger\"]\n"
            "provider = \"kimi\"\n");

  auto loaded = ConfigFile::load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->default_profile, config.default_profile);
  EXPECT_EQ(loaded->profiles, config.profiles);
}

// A target is stored as one string and not taken apart: "ollama:qwen3:8b" keeps both colons. The
// share must print in a form that reads back to the same double, as the profiles are compared for
// exact equality.
TEST_F(ConfigTest, TargetsAreSavedAsTheyWereGivenAndReadBack) {
  ConfigFile config;
  config.profiles["deepseek"] = ProfileConfig{.provider = "deepseek",
                                              .model = "deepseek-v4-pro",
                                              .fallbacks = {"kimi", "work:vendor/model", "ollama:qwen3:8b"},
                                              .long_context = "qwen:qwen3.7-max",
                                              .long_context_at = 0.85};
  ASSERT_TRUE(config.save());
  EXPECT_EQ(testing::slurp(path_),
            "[profiles.deepseek]\n"
            "provider = \"deepseek\"\n"
            "model = \"deepseek-v4-pro\"\n"
            "fallbacks = [\"kimi\", \"work:vendor/model\", \"ollama:qwen3:8b\"]\n"
            "long_context = \"qwen:qwen3.7-max\"\n"
            "long_context_at = 0.85\n");
  auto loaded = ConfigFile::load();
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(loaded->profiles, config.profiles);
}

// Unknown keys are ignored at the top level, inside a profile and in tables of their own, but they
// must still parse. The inline table over two lines with a trailing comma, and the escapes \e and
// \x41, are TOML 1.1 syntax that a strict 1.0 reader rejects; the raw string passes the
// backslashes through untouched.
TEST_F(ConfigTest, ReadingRules) {
  write(R"(
unknown_top = 1
[profiles.x]
provider = "deepseek"
mine = { a = 1,
         b = 2, }
[other]
k = "\e\x41"
)");
  auto config = ConfigFile::load();
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->profiles.size(), 1u);
  EXPECT_EQ(config->profiles.at("x"), ProfileConfig{.provider = "deepseek"});
  EXPECT_FALSE(config->default_profile);
}

TEST_F(ConfigTest, FaultyFilesFailWithParsingOverTheReadersMessage) {
  struct Case {
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      {"[profiles.x]\nmodel = \"m\"\n", "missing field `provider` at line 1, column 1"},
      {"[profiles.x]\nprovider = \"a\"\nport = 65536\n", "integer `65536` is out of range 0..=65535 at line 3"},
      {"[profiles.x]\nprovider = \"a\"\ncontext_window = -1\n", "integer `-1` is out of range"},
      {"[profiles.x]\nprovider = 3\n", "invalid type for `provider`: integer, expected a string at line 2, column 12"},
      {"[profiles.x]\nprovider = \"a\"\ncodex_args = [\"a\", 1]\n", "invalid type for `codex_args`: integer"},
      {"default_profile = \"a\"\ndefault_profile = \"b\"\n", "at line 2"},
      {"profiles = 1\n", "invalid type for `profiles`: integer, expected a table"},
      {"[profiles\n", "at line 1"},
      {"[profiles.x]\nprovider = \"a\"\nfallbacks = \"kimi\"\n", "invalid type for `fallbacks`: string, expected an array"},
      {"[profiles.x]\nprovider = \"a\"\nfallbacks = [\"kimi\", \"zai:\"]\n",
       "invalid value for `fallbacks`: \"zai:\": the model after ':' is empty; give one, or leave out the ':' at line 3"},
      {"[profiles.x]\nprovider = \"a\"\nlong_context = \":m\"\n", "invalid value for `long_context`: \":m\""},
      {"[profiles.x]\nprovider = \"a\"\nlong_context_at = 1.0\n",
       "invalid value for `long_context_at`: 1 is not a share between 0 and 1 at line 3"},
      {"[profiles.x]\nprovider = \"a\"\nlong_context_at = 0\n", "invalid type for `long_context_at`: integer, expected a float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto config = ConfigFile::load();
    ASSERT_FALSE(config);
    // Two levels exactly: the outer message names the file, the inner one holds the reader's
    // words.
    ASSERT_EQ(config.error().chain().size(), 2u);
    EXPECT_EQ(config.error().message(), "parsing " + path_.string());
    EXPECT_NE(config.error().chain()[1].find(c.cause), std::string::npos) << config.error().chain()[1];
  }
}

// Code points from three blocks sent toml++ 3.3's white-space test into undefined behaviour,
// wherever the reader asks whether a character is a blank: after a key, a value or a header.
TEST(ConfigToml, CharactersTheWhiteSpaceTestOnceMishandledAreReadNormally) {
  // Each name stands unquoted in the header, so the reader takes non-ASCII letters in bare keys,
  // although save puts quotes around such names.
  for (std::string name : {"caf\u00e9", "\u0499", "\u3001", "\u2cdf", "\ufefd", "\ufaa6"}) {
    SCOPED_TRACE(name);
    auto config = ConfigFile::from_toml("[profiles." + name + "]\nprovider = \"d\"\n");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_TRUE(config->profiles.contains(name));

    // Right after a closed string the same character must be reported as stray, not skipped as a
    // blank. from_toml knows no path, so the reader's words are the outermost message here.
    auto stray = ConfigFile::from_toml("[profiles.x]\nprovider = \"d\"" + name + "\n");
    ASSERT_FALSE(stray);
    EXPECT_NE(stray.error().message().find("expected a comment or whitespace"), std::string::npos)
        << stray.error().message();
  }
}

TEST_F(ConfigTest, UnreadableAndNonUtf8FilesFailWithReading) {
  // The byte 0xFF occurs nowhere in valid UTF-8, and the fault counts as one of reading, before
  // any parsing.
  write("default_profile = \"\xff\"\n");
  auto config = ConfigFile::load();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "reading " + path_.string());

  std::filesystem::remove(path_);
  // A directory in the file's place makes reading fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directory(path_);
  config = ConfigFile::load();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "reading " + path_.string());
  EXPECT_EQ(config.error().chain()[1], "Is a directory (os error 21)");
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeKeepsItsModeAndFollowsALink) {
  std::filesystem::path real = sandbox_.root / "dotfiles" / "varnel.toml";
  std::filesystem::create_directories(real.parent_path());
  ASSERT_TRUE(write_file(real, "default_profile = \"old\"\n"));
  ::chmod(real.c_str(), 0600);
  std::filesystem::create_directories(path_.parent_path());
  std::filesystem::create_symlink(real, path_);

  ConfigFile config;
  config.default_profile = "new";
  ASSERT_TRUE(config.save());
  // Renaming a new file over path_ itself would have turned the link into a regular file and left
  // the real one old.
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(testing::slurp(real), "default_profile = \"new\"\n");
  struct stat info;
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A temporary file could be left beside the link or beside its target, so both directories are
  // searched.
  for (const auto& dir : {real.parent_path(), path_.parent_path()}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileWhole) {
  write("default_profile = \"keep\"\n");
  // A file size limit makes the write fail half-way, as a full disk would, even for root.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit drops, as raising a lowered hard limit again takes privileges. Eight bytes
  // hold no more than `default_`, so the save cannot finish. Limit and signal are restored before
  // the first ASSERT, which could otherwise return with both still changed.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  ConfigFile config;
  config.default_profile = "a much longer name than the limit allows";
  auto saved = config.save();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "writing " + path_.string());
  EXPECT_EQ(testing::slurp(path_), "default_profile = \"keep\"\n");
  // A count of one means that the half-written data left no second file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path_.parent_path()), {}), 1);
}

TEST_F(ConfigTest, SaveCreatesTheDirectoryChainOrSaysWhyNot) {
  ConfigFile config;
  // An empty config is saved too: the file must exist afterwards even though nothing is set.
  ASSERT_TRUE(config.save());
  EXPECT_TRUE(std::filesystem::exists(path_));

  // A plain file where a parent directory should be makes `file/sub` impossible to create; the
  // error names that directory, not the config file.
  std::filesystem::path blocked = sandbox_.root / "file";
  ASSERT_TRUE(write_file(blocked, ""));
  ::setenv("VARNEL_CONFIG", (blocked / "sub" / "config.toml").c_str(), 1);
  auto saved = config.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "creating config dir " + (blocked / "sub").string());
}

TEST_F(ConfigTest, ConfigPathFallsBackToTheUsersConfigDirectory) {
  ::setenv("VARNEL_CONFIG", "", 1);
  // A variable that is set but empty still counts as set, so there is no fallback to the home
  // directory.
  EXPECT_EQ(config_path(), std::filesystem::path(""));
  ::unsetenv("VARNEL_CONFIG");
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("XDG_CONFIG_HOME");
#ifdef __APPLE__
  EXPECT_EQ(config_path(), std::filesystem::path("/home/someone/Library/Application Support/varnel/config.toml"));
#else
  EXPECT_EQ(config_path(), std::filesystem::path("/home/someone/.config/varnel/config.toml"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
  EXPECT_EQ(config_path(), std::filesystem::path("/home/someone/.config/varnel/config.toml"));
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(config_path(), std::filesystem::path("/xdg/varnel/config.toml"));
  ::unsetenv("XDG_CONFIG_HOME");
#endif
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(ProfileToml, ShowsOneProfileWithItsKeysAtTopLevel) {
  EXPECT_EQ(profile_to_toml(ProfileConfig{.provider = "custom", .model = "m", .port = 1}),
            "provider = \"custom\"\nmodel = \"m\"\nport = 1\n");
  // Raw control characters are not allowed in a TOML string, so the parse succeeds only if 0x7F,
  // the newline and 0x01 were written as escapes.
  auto parsed = toml::parse(profile_to_toml(ProfileConfig{.provider = "x\x7f\n", .codex_args = {"\x01"}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.table()["provider"].value_or(std::string()), "x\x7f\n");
}

}  // namespace config_test
}  // namespace varnel
