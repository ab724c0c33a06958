// The folders show the layers: a module includes only from its own layer and those below, and the
// modules' includes form no cycle. The include paths already refuse a header of a higher layer; a
// cycle inside a layer only this reading of the sources finds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace varnel::testing {
namespace layers_test {

namespace fs = std::filesystem;

const fs::path source_root = fs::path(VARNEL_SOURCE_DIR) / "src";

// Each module (a header and its source) by name, with its layer and the modules it includes.
struct Module {
  int layer = 0;
  std::string folder;
  std::set<std::string> includes;
};

std::map<std::string, Module> read_modules(const std::vector<std::pair<std::string, int>>& folders) {
  std::map<std::string, Module> modules;
  const std::regex include(R"re(^\s*#include\s+"([^"]+)\.h")re");
  for (const auto& [folder, layer] : folders) {
    for (const auto& entry : fs::directory_iterator(source_root / folder)) {
      const fs::path& path = entry.path();
      if (path.extension() != ".h" && path.extension() != ".cc") continue;
      std::string name = path.stem().string();
      Module& module = modules[name];
      module.layer = layer;
      module.folder = folder;
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, include) && match[1] != name) module.includes.insert(match[1]);
      }
    }
  }
  return modules;
}

// "a -> b -> a" for the first cycle found; empty when there is none.
std::string first_cycle(const std::map<std::string, Module>& modules) {
  std::map<std::string, int> state;  // 1: on the path, 2: done
  std::vector<std::string> path;
  std::string found;
  std::function<void(const std::string&)> visit = [&](const std::string& name) {
    state[name] = 1;
    path.push_back(name);
    for (const std::string& next : modules.at(name).includes) {
      if (!found.empty() || !modules.contains(next)) continue;
      if (state[next] == 1) {
        auto start = std::find(path.begin(), path.end(), next);
        for (auto it = start; it != path.end(); ++it) found += *it + " -> ";
        found += next;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[name] = 2;
  };
  for (const auto& [name, module] : modules) {
    if (state[name] == 0 && found.empty()) visit(name);
  }
  return found;
}

// "folder/a includes folder/b" for each include of a module in a higher layer, or in another folder
// of the same layer: folders side by side know nothing of each other.
std::vector<std::string> includes_not_below(const std::map<std::string, Module>& modules) {
  std::vector<std::string> found;
  for (const auto& [name, module] : modules) {
    for (const std::string& included : module.includes) {
      auto it = modules.find(included);
      if (it == modules.end()) continue;  // a library's header
      const Module& other = it->second;
      if (other.layer < module.layer || other.folder == module.folder) continue;
      found.push_back(module.folder + "/" + name + " includes " + other.folder + "/" + included);
    }
  }
  return found;
}

TEST(Layers, TheLauncherIncludesOnlyDownwardsAndHasNoCycle) {
  auto modules = read_modules({{"common", 0}, {"varnel/knowledge", 1}, {"varnel/launch", 2}, {"varnel/cli", 3}});
  ASSERT_GT(modules.size(), 30u);
  EXPECT_THAT(includes_not_below(modules), ::testing::IsEmpty());
  EXPECT_EQ(first_cycle(modules), "");
}

TEST(Layers, TheRelayIncludesOnlyDownwardsAndHasNoCycle) {
  auto modules = read_modules({{"common", 0},
                               {"brellix/translate", 1},
                               {"brellix/http", 1},
                               {"brellix/upstream", 1},
                               {"brellix/access", 2},
                               {"brellix/records", 2},
                               {"brellix/relay", 3},
                               {"brellix/cli", 4}});
  ASSERT_GT(modules.size(), 40u);
  EXPECT_THAT(includes_not_below(modules), ::testing::IsEmpty());
  EXPECT_EQ(first_cycle(modules), "");
  // Every source of the relay sits in one of those folders.
  for (const auto& entry : fs::directory_iterator(source_root / "brellix")) {
    EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "CMakeLists.txt") << entry.path();
  }
}

TEST(Layers, TheRelaysHttpFrontIncludesNothingOfTheTranslation) {
  auto modules = read_modules({{"common", 0}, {"brellix/translate", 1}, {"brellix/http", 1}});
  std::set<std::string> translate;
  for (const auto& entry : fs::directory_iterator(source_root / "brellix/translate")) {
    translate.insert(entry.path().stem().string());
  }
  for (const auto& [name, module] : modules) {
    if (module.folder != "brellix/http") continue;
    for (const std::string& included : module.includes) {
      EXPECT_FALSE(translate.contains(included)) << "http/" << name << " includes translate/" << included;
    }
  }
  EXPECT_EQ(first_cycle(modules), "");
}

// The check bites: a module that includes one above it, and two that include each other, are found.
TEST(Layers, ACycleIsFound) {
  std::map<std::string, Module> modules = {
      {"a", {.layer = 1, .includes = {"b"}}},
      {"b", {.layer = 1, .includes = {"c"}}},
      {"c", {.layer = 1, .includes = {"a"}}},
  };
  EXPECT_EQ(first_cycle(modules), "a -> b -> c -> a");
  modules["c"].includes.clear();
  EXPECT_EQ(first_cycle(modules), "");
}

TEST(Layers, AnUpwardOrSidewaysIncludeIsFound) {
  std::map<std::string, Module> modules = {
      {"text", {.layer = 0, .folder = "common"}},
      {"quirks", {.layer = 1, .folder = "translate", .includes = {"text", "url"}}},
      {"url", {.layer = 1, .folder = "upstream", .includes = {"text"}}},
      {"callers", {.layer = 2, .folder = "access", .includes = {"url", "relay"}}},
      {"relay", {.layer = 3, .folder = "relay", .includes = {"callers", "quirks"}}},
  };
  EXPECT_THAT(includes_not_below(modules),
              ::testing::ElementsAre("access/callers includes relay/relay", "translate/quirks includes upstream/url"));
}

}  // namespace layers_test
}  // namespace varnel::testing
