// The table of launch settings, and what must follow it: the completions name the options of each
// command the table gives that command.
#include "settings.h"

#include "cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace varnel {
namespace settings_test {

std::string read_source(const std::string& path) {
  std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of `name=(…)` in a bash script, the array possibly running over several lines.
std::vector<std::string> bash_array(const std::string& script, const std::string& name) {
  size_t start = script.find(name + "=(");
  if (start == std::string::npos) return {};
  start += name.size() + 2;
  std::istringstream words(script.substr(start, script.find(')', start) - start));
  std::vector<std::string> out;
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

// The words a user types for the options: "-m", "--model", "--port", …
std::vector<std::string> option_words(const std::vector<args::Option>& options) {
  std::vector<std::string> words;
  for (const auto& option : options) {
    if (option.short_name) words.push_back(std::string("-") + option.short_name);
    words.push_back("--" + std::string(option.long_name));
  }
  return words;
}

TEST(Settings, RowsAreWellFormed) {
  std::set<std::string_view> keys;
  std::set<std::string_view> options;
  ASSERT_EQ(launch_settings().size(), setting_count) << "a row for every setting";
  for (size_t i = 0; i < launch_settings().size(); ++i) {
    const Setting& setting = launch_settings()[i];
    SCOPED_TRACE(setting.key);
    EXPECT_EQ(SettingValues::index(setting.id), i) << "rows in the order of their enumerators";
    EXPECT_EQ(&varnel::setting(setting.id), &setting);
    EXPECT_TRUE(keys.insert(setting.key).second) << "keys are unique";
    EXPECT_TRUE(options.insert(setting.option).second) << "options are unique";
    EXPECT_NE(setting.commands, 0u) << "some command takes it";
    EXPECT_FALSE(setting.help.empty());
    EXPECT_TRUE(setting.env.empty() || setting.env.starts_with("VARNEL_")) << setting.env;
    EXPECT_EQ(setting.value_name.empty(), setting.type == SettingType::Flag) << "a flag, and only a flag, takes no value";
    EXPECT_EQ(find_setting(setting.key), &setting);
    // A setting the profile commands take is one a profile can keep.
    if (setting.commands & for_profile_config) EXPECT_FALSE(std::holds_alternative<std::monostate>(setting.saved));
  }
}

TEST(Settings, BashCompletionListsTheProfileOptionsOfTheTable) {
  const std::string bash = read_source("completions/varnel.bash");
  EXPECT_EQ(bash_array(bash, "profile_launch_opts"), option_words(setting_options(for_profile_launch, true)));
  std::vector<std::string> config = option_words(setting_options(for_profile_config, true));
  config.insert(config.end(), {"--reset", "--show"});
  EXPECT_EQ(bash_array(bash, "config_opts"), config);
}

// Whether `word` occurs in `text` followed by something that ends a name, so that --port does not
// pass for --ports, nor "model" for "models".
bool offers(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    char next = at + word.size() < text.size() ? text[at + word.size()] : '\n';
    if (!(std::isalnum(static_cast<unsigned char>(next)) || next == '-' || next == '_')) return true;
  }
  return false;
}

// Beyond the settings: every command of the grammar (models, usage, …) and each option of its own.
TEST(Settings, EveryCompletionOffersEveryCommandAndItsOwnOptions) {
  const struct {
    std::string path;
    std::string before;
  } scripts[] = {{"completions/varnel.bash", "--"}, {"completions/_varnel", "--"}, {"completions/varnel.fish", "-l "}};
  for (const auto& script : scripts) {
    const std::string text = read_source(script.path);
    ASSERT_FALSE(text.empty()) << script.path;
    std::vector<const args::Command*> commands;
    for (const auto& command : cli_grammar().subcommands) {
      commands.push_back(&command);
      for (const auto& sub : command.subcommands) commands.push_back(&sub);
    }
    for (const args::Command* command : commands) {
      EXPECT_TRUE(offers(text, std::string(command->name))) << script.path << " does not offer " << command->name;
      for (const auto& option : command->options) {
        std::string word = script.before + std::string(option.long_name);
        EXPECT_TRUE(offers(text, word)) << script.path << " does not offer " << word << " for " << command->name;
      }
    }
  }
}

TEST(Settings, EveryCompletionOffersEveryOptionOfEachCommand) {
  const struct {
    std::string path;
    std::string before;  ///< how the script spells an option before its long name
  } scripts[] = {{"completions/varnel.bash", "--"}, {"completions/_varnel", "--"}, {"completions/varnel.fish", "-l "}};
  for (const auto& script : scripts) {
    const std::string text = read_source(script.path);
    ASSERT_FALSE(text.empty()) << script.path;
    for (SettingCommand command : {for_run, for_doctor, for_relay_config, for_relay_port, for_profile_launch,
                                   for_profile_config}) {
      for (const auto& option : setting_options(command)) {
        std::string word = script.before + std::string(option.long_name);
        // Followed by something that ends the name, so that --port does not pass for --ports.
        bool found = false;
        for (size_t at = text.find(word); at != std::string::npos && !found; at = text.find(word, at + 1)) {
          char next = at + word.size() < text.size() ? text[at + word.size()] : '\n';
          found = !(std::isalnum(static_cast<unsigned char>(next)) || next == '-' || next == '_');
        }
        EXPECT_TRUE(found) << script.path << " does not offer " << word;
      }
    }
  }
}

}  // namespace settings_test
}  // namespace varnel
