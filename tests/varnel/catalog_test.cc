// The model catalog: what the file holds, where Codex's template comes from, and how its query is
// bounded.
#include "catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "files.h"
#include "model_list.h"
#include "codex_home.h"
#include "harness.h"

namespace varnel {
namespace catalog_test {

using nlohmann::json;
using ::testing::ElementsAre;

using testing::CodexHome;

// Finds the cache files by their name prefix. A state directory that was never created counts as
// holding none, since directory_iterator would throw on it. The iteration order is unspecified, so
// callers check the count before they use the first path.
std::vector<std::filesystem::path> template_caches(const CodexHome& home) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(home.sandbox.state)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(home.sandbox.state)) {
    if (entry.path().filename().string().starts_with("codex-template-")) out.push_back(entry.path());
  }
  return out;
}

// Dereferences the resolved profile unchecked, so it may only be given names that resolve. The
// upstream lies under the reserved .invalid domain, where no host can be found.
ProviderProfile provider(std::string name, std::string key_env) {
  return *ProviderProfile::resolve(
      {.provider = std::move(name), .upstream = "https://upstream.invalid/v1", .api_key_env = std::move(key_env)});
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 refuses those as well. When stat fails, the zeroed struct gives mode 0, which fails the
// same comparison.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Keeps the array's order, which the tests compare along with the names. The catalog is const
// here, so indexing cannot add a missing "models" member; it has to be there already.
std::vector<std::string> slugs(const json& catalog) {
  std::vector<std::string> out;
  for (const auto& entry : catalog["models"]) out.push_back(entry["slug"]);
  return out;
}

// Compares the raw bytes, because a comparison of parsed documents would let changes of
// indentation, member order, escapes or number form pass.
TEST(CodexCatalog, FileLayoutByteForByte) {
  CodexHome box;
  auto path = write_provider_model_catalog("codex", provider("z", "ZAI_API_KEY"), 4444, std::nullopt);
  ASSERT_TRUE(path) << path.error().report();
  // The result has two layers: the outer one tells failure from success, the inner one tells
  // whether this launch has a catalog at all. Both must hold before the path can be read through
  // two dereferences.
  ASSERT_TRUE(*path);
  EXPECT_EQ(**path, box.sandbox.state / "models-z-4444.json");
  // Every key in byte order at every depth; template members the entry sets are replaced, the
  // others kept as Codex printed them.
  EXPECT_EQ(testing::slurp(**path), R"({
  "models": [
    {
      "apply_patch_tool_type": "freeform",
      "base_instructions": "line one\nline \"two\"",
      "context_window": 1000000,
      "description": "Z.ai's flagship model for coding and long-horizon tasks with configurable reasoning effort.",
      "display_name": "GLM-5.2",
      "empty_array": [],
      "empty_object": {},
      "experimental_supported_tools": [],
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
      "tool_mode": null,
      "use_responses_lite": false,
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
  EXPECT_EQ(mode_of(**path), 0600);
}

// The launch's model is appended only when no table entry has exactly its slug.
// "deepseek-v4-flash" therefore adds nothing, while "DeepSeek-V4-Pro" differs in case from the
// table's "deepseek-v4-pro" and becomes a third entry.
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
  CodexHome box;
  // Provider and port are the same in each round, so the rounds share one file name and each
  // catalog has to replace the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.value_or("no model"));
    auto path = write_provider_model_catalog("codex", provider("deepseek", "DEEPSEEK_API_KEY"), 4444, c.model);
    ASSERT_TRUE(path && *path);
    json catalog = json::parse(testing::slurp(**path));
    ASSERT_EQ(slugs(catalog), c.slugs);
    // An entry's priority is its position, counted from 0 across the table's models and the
    // appended one alike.
    for (size_t i = 0; i < c.slugs.size(); ++i) EXPECT_EQ(catalog["models"][i]["priority"], i);
    EXPECT_EQ(catalog["models"][1]["display_name"], "DeepSeek-V4-Flash");
    // Three slugs mean that the launch's model was added at index 2. The table knows nothing of
    // it, so its slug serves as display name and its window is the default 128000.
    if (c.slugs.size() == 3) {
      const json& custom = catalog["models"][2];
      EXPECT_EQ(custom["display_name"], *c.model);
      EXPECT_EQ(custom["description"], "Custom deepseek model selected for this launch.");
      EXPECT_EQ(custom["context_window"], 128000);
      EXPECT_EQ(custom["max_context_window"], 128000);
    }
  }
}

// Having no catalog is a success with an empty inner value, not an error. It holds for openai with
// or without a model, and for custom when no model is named, since there is then nothing to list.
TEST(CodexCatalog, LaunchesWithoutACatalogWriteNothingAndRunNothing) {
  CodexHome box;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"openai", std::nullopt}, {"openai", "gpt-5.5"}, {"custom", std::nullopt}};
  for (const auto& [name, model] : cases) {
    auto path = write_provider_model_catalog("codex", provider(name, "OPENAI_API_KEY"), 4444, model);
    ASSERT_TRUE(path) << path.error().report();
    EXPECT_FALSE(*path);
  }
  EXPECT_TRUE(box.runs().empty());
  // The state directory does not even exist afterwards, so neither a catalog nor a cached template
  // was written on the way.
  EXPECT_FALSE(std::filesystem::exists(box.sandbox.state));
}

// A provider without a model table still gets an entry for the launch's model, so that Codex finds
// metadata for it and offers apply_patch.
TEST(CodexCatalog, ACustomModelGetsItsOwnEntry) {
  CodexHome box;
  // The slash in the model's name matters only inside the document: the file name is built from
  // the provider and the port, and the slug keeps the name as given.
  auto path = write_provider_model_catalog("codex", provider("custom", "K"), 5555, "vendor/model-x");
  ASSERT_TRUE(path && *path) << (path ? "" : path.error().report());
  EXPECT_EQ(**path, box.sandbox.state / "models-custom-5555.json");
  json catalog = json::parse(testing::slurp(**path));
  ASSERT_EQ(slugs(catalog), std::vector<std::string>{"vendor/model-x"});
  const json& entry = catalog["models"][0];
  EXPECT_EQ(entry["display_name"], "vendor/model-x");
  // The first word is fixed text and the second is the provider's name, here "custom"; for
  // deepseek the same sentence reads "Custom deepseek model".
  EXPECT_EQ(entry["description"], "Custom custom model selected for this launch.");
  EXPECT_EQ(entry["priority"], 0);
  EXPECT_EQ(entry["context_window"], 128000);
  EXPECT_EQ(entry["max_context_window"], 128000);
  EXPECT_EQ(entry["tool_mode"], nullptr);
  EXPECT_EQ(entry["apply_patch_tool_type"], "freeform") << "the template's members stay";
}

// Whatever goes wrong in running Codex or reading its answer must surface before the catalog file
// is touched. Each case therefore ends by checking that the file planted beforehand still has its
// old content.
TEST(CodexCatalog, FailuresKeepAnEarlierFile) {
  struct Case {
    std::string codex_bin;
    std::string catalog;
    std::vector<std::string> chain;  // empty entries match any cause
  };
  // The outermost message comes first in a chain. A second, empty string stands where a cause from
  // the system or the JSON parser follows, whose wording the test leaves open; the cases with one
  // string have no cause beneath.
  const std::vector<Case> cases = {
      {"no-such-codex", "realistic", {R"(reading bundled model catalog from "no-such-codex")", ""}},
      {"codex", "fail:3", {"codex debug models --bundled exited with exit status: 3"}},
      {"codex", "not-json", {"parsing bundled Codex model catalog JSON", ""}},
      {"codex", "empty", {"bundled Codex model catalog did not contain any models"}},
      {"codex", "string-first", {"bundled Codex model template was not a JSON object"}},
  };
  CodexHome box;
  // Asking for the path with the provider and port used below puts the planted content exactly
  // where a successful write would replace it.
  auto path = model_catalog_file("kimi", 4444);
  ASSERT_TRUE(path);
  ASSERT_TRUE(write_file(*path, "earlier"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalog);
    box.env.set("FAKE_CODEX_CATALOG", c.catalog);
    // The cases share one state directory, so none of them may leave a template behind: with one
    // cached, the following cases would succeed without asking Codex at all.
    auto written = write_provider_model_catalog(c.codex_bin, provider("kimi", "MOONSHOT_API_KEY"), 4444, "m1");
    ASSERT_FALSE(written);
    const auto& chain = written.error().chain();
    // Must stop the test on a mismatch, because the loop indexes the expected chain by the length
    // of the actual one.
    ASSERT_EQ(chain.size(), c.chain.size()) << written.error().report();
    for (size_t i = 0; i < chain.size(); ++i) {
      if (c.chain[i].empty()) {
        EXPECT_FALSE(chain[i].empty());
      } else {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    }
    EXPECT_EQ(testing::slurp(*path), "earlier");
  }
}

// A command ended by a signal has no exit status, so it needs a message of its own. The script
// brings this about by sending signal 9 to its own shell, whose process id is $$.
TEST(CodexCatalog, SignalOfTheCatalogCommand) {
  CodexHome box;
  std::filesystem::path script = box.sandbox.bin / "killed-codex";
  ASSERT_TRUE(write_file(script, "#!/bin/sh\nkill -9 $$\n"));
  // Running the script by its path needs the execute bit, which this grants whatever mode
  // write_file left.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto written = write_provider_model_catalog(script.string(), provider("groq", "GROQ_API_KEY"), 1, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().chain(), ElementsAre("codex debug models --bundled exited with signal: 9 (SIGKILL)"));
}

// Covers the two steps that can fail on disk: creating the state directory, and writing the file
// into one that is usable.
TEST(CodexCatalog, StateDirAndWriteFailures) {
  CodexHome box;
  // A regular file used as the parent directory makes the creation of "a-file/state" fail without
  // relying on permissions, which would not stop a test run as root.
  std::filesystem::path blocker = box.sandbox.root / "a-file";
  ASSERT_TRUE(write_file(blocker, ""));
  box.env.set("VARNEL_STATE_DIR", (blocker / "state").string());
  auto no_dir = write_provider_model_catalog("codex", provider("xai", "XAI_API_KEY"), 4444, std::nullopt);
  ASSERT_FALSE(no_dir);
  // message() is the outermost text of the chain, so the system's reason beneath it is not
  // compared here.
  EXPECT_EQ(no_dir.error().message(), "creating state dir " + (blocker / "state").string());

  box.env.set("VARNEL_STATE_DIR", box.sandbox.state.string());
  // Creates the usable state directory and, in the same call, a directory under the catalog's own
  // name. Only the write can then fail, with EISDIR as its cause.
  std::filesystem::create_directories(box.sandbox.state / "models-xai-4444.json");
  auto no_write = write_provider_model_catalog("codex", provider("xai", "XAI_API_KEY"), 4444, std::nullopt);
  ASSERT_FALSE(no_write);
  EXPECT_THAT(no_write.error().chain(),
              ElementsAre("writing model catalog " + (box.sandbox.state / "models-xai-4444.json").string(),
                          Error::from_errno(EISDIR).message()));
}

// ASCII letters, digits, "_" and "-" stay as they are; the other characters shown each become one
// "-", so a provider's name cannot add a path component. The replacement goes by code point, not
// by byte: é, the emoji and the dot give three dashes, where their seven bytes would have given
// seven.
TEST(CodexCatalog, FileNames) {
  CodexHome box;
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
  // Asking for a path was enough to create the directory, although no catalog was written.
  EXPECT_TRUE(std::filesystem::is_directory(box.sandbox.state));
}

// The provider's cached list adds the models the table lacks, after the table's and before the
// launch's own; each entry's window and image input come from the list, else the table, else the
// defaults.
TEST(CodexCatalog, EntriesFromTheCachedListInTheirOrder) {
  CodexHome box;
  ProviderProfile kimi = provider("kimi", "MOONSHOT_API_KEY");
  // The list is three days old and is still used for the entries below, so its age does not bar it
  // here. An empty optional means that the list says nothing of that property, which is different
  // from an image flag of false.
  CachedModelList cache{std::chrono::system_clock::now() - std::chrono::hours(72),
                        {{"kimi-k2.6", 262144, true},
                         {"kimi-new-vision", 200000, true},
                         {"kimi-k3", std::nullopt, std::nullopt},
                         {"kimi-new-text", std::nullopt, false}}};
  // The list is stored under the provider's name and upstream, so both come from the same profile
  // that the catalog is then written for.
  ASSERT_TRUE(write_model_list_cache(kimi.name, kimi.upstream, cache));

  auto path = write_provider_model_catalog("codex", kimi, 4444, "my-model");
  ASSERT_TRUE(path && *path);
  json catalog = json::parse(testing::slurp(**path));
  struct Entry {
    std::string slug;
    uint32_t window;
    std::vector<std::string> input;
  };
  // "kimi-k2.6" keeps its place in the table but takes 262144 and images from the list. "kimi-k3"
  // is listed without details and keeps the table's 1000000. "kimi-new-text" is in the list alone
  // and has no window there, so it falls to the default 128000.
  const std::vector<Entry> expected = {
      {"kimi-k3", 1000000, {"text"}},
      {"kimi-k2.7-code", 256000, {"text"}},
      {"kimi-k2.7-code-highspeed", 256000, {"text"}},
      {"kimi-k2.6", 262144, {"text", "image"}},
      {"kimi-new-vision", 200000, {"text", "image"}},
      {"kimi-new-text", 128000, {"text"}},
      {"my-model", 128000, {"text"}},
  };
  ASSERT_EQ(catalog["models"].size(), expected.size()) << catalog.dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& entry = catalog["models"][i];
    SCOPED_TRACE(expected[i].slug);
    EXPECT_EQ(entry["slug"], expected[i].slug);
    // Priorities run on without a gap over the three sources: the table's models, the listed ones
    // and the launch's own.
    EXPECT_EQ(entry["priority"], i);
    EXPECT_EQ(entry["context_window"], expected[i].window);
    EXPECT_EQ(entry["max_context_window"], expected[i].window);
    EXPECT_EQ(entry["input_modalities"], json(expected[i].input));
  }
  // The list gives only an id for a model the table lacks, so the id doubles as the display name.
  EXPECT_EQ(catalog["models"][4]["display_name"], "kimi-new-vision");
}

// A huge list gives a bounded catalog: the table's models, the first listed ones up to the cap, and
// the launch's own model wherever the list has it.
TEST(CodexCatalog, AHugeListIsCutToTheCapKeepingTheLaunchsModel) {
  CodexHome box;
  ProviderProfile kimi = provider("kimi", "MOONSHOT_API_KEY");
  std::vector<ListedModel> listed;
  // Only the ids are set, since this test is about count and order.
  for (int i = 0; i < 5000; ++i) listed.push_back({.id = "listed-" + std::to_string(i)});
  listed.push_back({.id = "kimi-k3"});  // in the table too
  // Measured rather than written down, so that a model added to the table does not break the sums
  // below.
  const size_t table = catalog_models(kimi, std::nullopt).size();

  // The launch's model sits at position 4321, far behind the cap, and would be lost if the list
  // were simply cut.
  std::vector<CatalogModel> models = catalog_models(kimi, "listed-4321", listed);
  ASSERT_EQ(models.size(), table + catalog_listed_cap + 1);
  EXPECT_EQ(models[table].slug, "listed-0");
  // With the table's models first, index table + cap - 1 is the last one admitted under the cap.
  // Its id, listed-199, puts the cap at 200 entries. "kimi-k3" does not count towards it, being in
  // the table already.
  EXPECT_EQ(models[table + catalog_listed_cap - 1].slug, "listed-199");
  EXPECT_EQ(models.back().slug, "listed-4321");

  // A model that neither the table nor the list knows takes the same extra place at the end, so
  // the total stays table + cap + 1.
  models = catalog_models(kimi, "unlisted", listed);
  ASSERT_EQ(models.size(), table + catalog_listed_cap + 1);
  EXPECT_EQ(models.back().slug, "unlisted");
}

// Without a list, the table's own image flag speaks.
TEST(CodexCatalog, RoutesListEachUpstreamsModelsOnceUnderTheFirst) {
  // Hands the provider's list to the route directly, so that no cache file takes part.
  auto route = [](std::string name, std::optional<std::string> model, std::vector<ListedModel> listed) {
    return RouteTarget{.name = name, .typed = name, .provider = provider(name, "KEY"), .model = std::move(model),
                       .listed = std::move(listed)};
  };
  // kimi and moonshot share their table; the second's ids stay with the first, and kimi's list says
  // more of one of them than the table does.
  std::vector<RouteTarget> routes = {
      route("deepseek", "deepseek-v4-pro", {{.id = "deepseek-v4-pro", .context_window = 1000000}}),
      route("kimi", "kimi-k3", {{.id = "kimi-k2.6", .context_window = 262144, .image_input = true}}),
      route("moonshot", "kimi-k2.7-code", {{.id = "moonshot-only", .context_window = 8192}}),
      route("ollama", "qwen3:8b", {}),
  };
  auto shown = [](const std::vector<CatalogModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(fmt::format("{} {}{}", m.slug, m.context_window, m.image_input ? " image" : ""));
    return out;
  };
  // Routes are worked through in order and a slug stays where it first appears. Of moonshot only
  // "moonshot-only" is left, as its table and its launch model are already shown under kimi.
  // ollama adds just its own model, with the default window of 128000.
  EXPECT_THAT(shown(route_catalog_models(routes)),
              ElementsAre("deepseek-v4-pro 1000000", "deepseek-v4-flash 1000000", "kimi-k3 1000000",
                          "kimi-k2.7-code 256000", "kimi-k2.7-code-highspeed 256000", "kimi-k2.6 262144 image",
                          "moonshot-only 8192", "qwen3:8b 128000"));
  // A long-context upstream's window is the least the launched provider's models are told; theirs
  // alone, and only where it is more.
  routes[0].listed = {{.id = "deepseek-v4-pro", .context_window = 64000}, {.id = "deepseek-huge", .context_window = 2000000}};
  // The list's 64000 for "deepseek-v4-pro" takes precedence over the table and is then raised to
  // the least window of 1000000, while 2000000 is already more and stays. "kimi-k2.7-code" keeps
  // 256000, because its route is not the launched one.
  EXPECT_THAT(shown(route_catalog_models(routes, 1000000)),
              ElementsAre("deepseek-v4-pro 1000000", "deepseek-v4-flash 1000000", "deepseek-huge 2000000",
                          "kimi-k3 1000000", "kimi-k2.7-code 256000", "kimi-k2.7-code-highspeed 256000",
                          "kimi-k2.6 262144 image", "moonshot-only 8192", "qwen3:8b 128000"));
}

// No cached list exists in this fresh home, so the input kinds can only come from the tables. The
// entries of three catalogs are gathered into one map by slug.
TEST(CodexCatalog, TheTablesVisionModelsTakeImages) {
  CodexHome box;
  std::map<std::string, std::vector<std::string>> input;
  for (const char* name : {"kimi", "mistral", "deepseek"}) {
    auto path = write_provider_model_catalog("codex", provider(name, "KEY"), 4444, std::nullopt);
    ASSERT_TRUE(path && *path);
    json catalog = json::parse(testing::slurp(**path));
    for (const json& entry : catalog["models"]) {
      input[entry["slug"].get<std::string>()] = entry["input_modalities"].get<std::vector<std::string>>();
    }
  }
  const std::vector<std::string> text = {"text"}, vision = {"text", "image"};
  // Indexing the map yields an empty vector for a slug that is missing, which equals neither
  // expected value, so a model dropped from its table fails here too.
  EXPECT_EQ(input["kimi-k2.6"], vision);
  EXPECT_EQ(input["mistral-medium-3-5+2"], vision);
  EXPECT_EQ(input["kimi-k3"], text);
  EXPECT_EQ(input["devstral-2512"], text);
  EXPECT_EQ(input["deepseek-v4-pro"], text);
}

TEST(CodexCatalog, TemplateEntryReplacesAndKeeps) {
  // The members to be replaced hold values of other types or meanings on purpose: a string as
  // priority, an object as window, null as input kinds. They have to be overwritten outright, not
  // merged or converted.
  json model_template = {{"priority", "high"}, {"context_window", {{"nested", true}}}, {"kept", {{"z", 1}, {"a", 2}}},
                         {"input_modalities", nullptr}, {"tool_mode", "code_mode_only"}, {"use_responses_lite", true},
                         {"experimental_supported_tools", {"request_user_input_async", "clock"}}};
  auto entry = catalog_entry_from_template(model_template, {"s", "S", "d", 42}, 5);
  ASSERT_TRUE(entry);
  // Comparing whole objects also catches an extra member. The order of members does not count
  // here, which is why the byte layout has a test of its own.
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
                          {"tool_mode", nullptr},
                          {"use_responses_lite", false},
                          {"experimental_supported_tools", json::array()},
                          {"kept", {{"z", 1}, {"a", 2}}}}));
  // A string, an empty array, null and a number are each refused, because the entry's members can
  // only be set on an object.
  for (const json& not_object : {json("x"), json::array(), json(), json(1)}) {
    auto refused = catalog_entry_from_template(not_object, {"s", "S", "d", 42}, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "bundled Codex model template was not a JSON object");
  }
}

// An empty message marks a case that must succeed. Only the top-level "models" counts, not one
// nested in another member, and its first element may be of any JSON type; refusing what is not an
// object is left to the step that builds the entry.
TEST(CodexCatalog, BundledTemplateIsTheFirstModelOfTheWholeDocument) {
  const std::string none = "bundled Codex model catalog did not contain any models";
  const std::string unparsable = "parsing bundled Codex model catalog JSON";
  // The whole text has to be read before an answer is given. With "models" twice the later one
  // counts, so ["first"] followed by {} has no models, and a fault behind a good first element,
  // such as a second document, still makes the text unparsable.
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
      // The reference parser also keeps the last of two equal members, so it agrees with the cases
      // that repeat "models".
      EXPECT_EQ(*found, json::parse(text)["models"][0]);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), message);
      // A parse failure carries the parser's own complaint as a second link; a well-formed
      // document without models has nothing beneath its message.
      EXPECT_EQ(found.error().chain().size(), message == unparsable ? 2u : 1u);
    }
  }
}

// Random JSON-like texts: documents with a "models" member, cut, spliced and sprinkled with bytes that
// JSON treats specially, so that about half of them are not JSON at all.
std::string random_catalog_text(std::mt19937& rng) {
  // Legal but easily mishandled values: a number too large for 64 bits, an escaped slash, a
  // surrogate pair, raw UTF-8, an unescaped DEL byte, and nested "models" members that must not be
  // taken for the top-level one.
  static const std::vector<std::string> valid = {
      "0", "-0", "-12.5e+3", "1E2", "123456789012345678901234567890", "true", "false", "null", R"("")",
      R"("a\"b\\c\/\b\f\n\r\t")", R"("\u00e9\uD83D\uDE00")", "\"caf\xc3\xa9\xf0\x9f\x98\x80\"", "\"\x7f\"", "[]",
      "{}", R"({"models":[{"k":[1,{"z":null}]}]})", R"({"models":"x"})"};
  // Each breaks one rule of the format: number syntax, cut literals, lone surrogates, unknown
  // escapes, misplaced commas and colons, a raw control byte, and UTF-8 that is cut short,
  // overlong, encodes a surrogate or lies beyond the last code point.
  static const std::vector<std::string> invalid = {
      "01", "1.", ".5", "-", "1e", "nul", "tru", R"("\uDE00")", R"("\uD83Dx")", R"("\x")", "\"\xc3\"",
      "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\x01\"", "[1,]", "{\"a\":1,}", "[1 2]",
      "{\"a\" 1}", "{1:2}"};
  // Gives an index from 0 to n - 1. It must not be called with 0, since n - 1 would wrap round to
  // the largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Half of the time empty, otherwise one of the four characters that JSON allows as blanks.
  auto blank = [&] { return std::string(" \t\r\n").substr(pick(4), pick(2)); };
  // Held in a std::function because the lambda calls itself by name for nested values.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Beyond depth 3 only a literal can be chosen, which ends the recursion. Otherwise 0 gives a
    // literal, 1 an array, and both 2 and 3 an object.
    switch (depth > 3 ? 0 : pick(4)) {
      // One literal in sixteen is invalid. A document holds many of them, so a larger share would
      // leave too few texts that parse.
      case 0: return pick(16) ? valid[pick(valid.size())] : invalid[pick(invalid.size())];
      case 1: {
        std::string out = "[" + blank();
        // Makes zero to three elements. The comma is written only while another element follows,
        // so the generator adds no trailing comma of its own.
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
  // A third of the texts get one change to a single place: a byte removed, a byte inserted, or the
  // rest cut off. The position may be the very end, where removing and cutting change nothing and
  // inserting appends.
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

// Holds bundled_model_template against the library's full parser on 5000 texts. Where the parser
// refuses, it has to refuse as unparsable; where the document has a non-empty top-level "models"
// array, it has to return the first element; otherwise it has to report that there are no models.
TEST(CodexCatalog, BundledTemplateAgreesWithAFullParse) {
  // The fixed seed makes a failure repeatable with the same toolchain. Other standard libraries
  // may produce other texts, as the distribution's results are not laid down by the standard.
  std::mt19937 rng(99);
  int accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = random_catalog_text(rng);
    // The last argument turns exceptions off, so a bad text comes back as a discarded value that
    // can be tested.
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
  // Guards the generator: if nearly all of its texts became invalid, the loop would exercise
  // little more than the refusal branch and still pass.
  EXPECT_GT(accepted, 500);
}


// An unchanged Codex is asked once; its template then comes from the state directory, and the catalog
// comes out byte for byte the same. A Codex replaced on disk is asked again; a failed query is not kept.
TEST(CodexCatalog, TemplateIsCachedPerCodexExecutable) {
  CodexHome box;
  // Puts a new file under the name instead of rewriting the old one. Its bytes are the same as
  // before, so the re-query expected further down cannot come from comparing contents.
  auto install_codex = [&] {
    std::filesystem::remove(box.sandbox.bin / "codex");
    std::filesystem::copy_file(testing::fixture_path("fake_codex"), box.sandbox.bin / "codex");
  };
  install_codex();
  const ProviderProfile deepseek = provider("deepseek", "DEEPSEEK_API_KEY");
  auto first = write_provider_model_catalog("codex", deepseek, 4444, "my-model");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().report());
  const std::string written = testing::slurp(**first);
  ASSERT_EQ(box.runs().size(), 1u);
  auto caches = template_caches(box);
  ASSERT_EQ(caches.size(), 1u);
  EXPECT_EQ(mode_of(caches[0]), 0600);

  // The stand-in would fail now: a launch that still succeeds did not ask it.
  box.env.set("FAKE_CODEX_CATALOG", "fail:3");
  // With the first catalog gone, the bytes compared below must have been written by the second
  // call.
  std::filesystem::remove(**first);
  auto second = write_provider_model_catalog("codex", deepseek, 4444, "my-model");
  ASSERT_TRUE(second && *second) << (second ? "" : second.error().report());
  EXPECT_EQ(testing::slurp(**second), written);
  EXPECT_EQ(box.runs().size(), 1u);
  auto by_path = write_provider_model_catalog((box.sandbox.bin / "codex").string(), deepseek, 4444, "my-model");
  ASSERT_TRUE(by_path) << "the same executable named by its path";
  EXPECT_EQ(box.runs().size(), 1u);

  // An upgrade puts another file in place of the executable.
  install_codex();
  auto upgraded = write_provider_model_catalog("codex", deepseek, 4444, "my-model");
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().message(), "codex debug models --bundled exited with exit status: 3");
  EXPECT_EQ(box.runs().size(), 2u);
  auto failed_again = write_provider_model_catalog("codex", deepseek, 4444, "my-model");
  ASSERT_FALSE(failed_again) << "the template of the replaced Codex was not kept";
  EXPECT_EQ(box.runs().size(), 3u);

  box.env.unset("FAKE_CODEX_CATALOG");
  // The first call asks, as the fourth run, and stores the template; the second is served from it,
  // so the count stays at four.
  ASSERT_TRUE(write_provider_model_catalog("codex", deepseek, 4444, "my-model"));
  ASSERT_TRUE(write_provider_model_catalog("codex", deepseek, 4444, "my-model"));
  EXPECT_EQ(box.runs().size(), 4u);
  // The new template took the place of the old one, so upgrades do not pile up cache files.
  EXPECT_EQ(template_caches(box).size(), 1u);
}

// A cache file that is not what varnel writes counts as a miss.
TEST(CodexCatalog, DamagedCacheIsAskedAgain) {
  CodexHome box;
  // Fills the cache through an ordinary write, so that the file damaged below is the one the next
  // call looks up.
  ASSERT_TRUE(write_provider_model_catalog("codex", provider("groq", "GROQ_API_KEY"), 4444, std::nullopt));
  auto caches = template_caches(box);
  ASSERT_EQ(caches.size(), 1u);
  // From unreadable to merely wrong: an empty file, a cut document, the wrong top-level type, and
  // the expected members with nothing in them.
  for (std::string damage : {"", "{\"codex\": 1", "[]", "{\"codex\": {}, \"template\": {}}"}) {
    SCOPED_TRACE(damage);
    ASSERT_TRUE(write_file(caches[0], damage));
    // Counted anew in each round, because each miss adds a run.
    size_t before = box.runs().size();
    auto path = write_provider_model_catalog("codex", provider("groq", "GROQ_API_KEY"), 4444, std::nullopt);
    // The damage must cost only another query; it is not reported as an error.
    ASSERT_TRUE(path) << path.error().report();
    EXPECT_EQ(box.runs().size(), before + 1);
  }
}

TEST(CodexCatalog, QueryPastItsDeadlineIsKilled) {
  CodexHome box;
  auto path = model_catalog_file("kimi", 4444);
  ASSERT_TRUE(path);
  ASSERT_TRUE(write_file(*path, "earlier"));
  box.env.set("FAKE_CODEX_CATALOG", "hang");
  // Starting the job directly lets the test set a deadline of 300 ms, which then appears in the
  // message. finish() waits for the outcome and returns it.
  auto job = CatalogJob::start("codex", "kimi", 4444, catalog_models(provider("kimi", "MOONSHOT_API_KEY"), std::nullopt),
                               std::chrono::milliseconds(300));
  auto written = job.finish();
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().chain(), ElementsAre("codex debug models --bundled did not finish within 300 ms; killed it"));
  EXPECT_EQ(testing::slurp(*path), "earlier");
  // A killed query must leave no template, or later launches would take an answer that Codex never
  // gave.
  EXPECT_TRUE(template_caches(box).empty());
}

// The whole launch waits for a hanging query no longer than its deadline, then starts Codex without a
// catalog.
TEST(CodexCatalog, LaunchGoesOnWithoutACatalogPastTheDeadline) {
  if (testing::quick_run()) GTEST_SKIP() << "waits out the 20 s deadline";
  testing::UserHome sandbox;
  sandbox.add_fixture("codex", "fake_codex");
  std::filesystem::path record = sandbox.root / "codex-runs.jsonl";
  sandbox.set_env("FAKE_CODEX_RECORD", record.string());
  sandbox.set_env("FAKE_CODEX_CATALOG", "hang");
  // No relay is started, so the launch needs no relay program and the catalog query is the only
  // thing it can wait for.
  testing::RunResult result = sandbox.run({"run", "--provider", "deepseek", "--no-start-relay", "--port", "4444"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, ::testing::HasSubstr("relay     not started (--no-start-relay); expecting port 4444\n"
                                               "model catalog unavailable: codex debug models --bundled did not "
                                               "finish within 20 s; killed it\nlaunching: "));
  auto argvs = testing::recorded_argvs(record);
  // The first record is the killed query, the second the launch itself. The launch must not point
  // Codex to a catalog file that was never written.
  ASSERT_EQ(argvs.size(), 2u);
  for (const auto& word : argvs[1]) EXPECT_THAT(word, ::testing::Not(::testing::HasSubstr("model_catalog_json")));
}

}  // namespace catalog_test
}  // namespace varnel

namespace varnel {
namespace catalog_test {

// The option itself, not a mention of it, and not a longer option that begins with it.
TEST(NoDaemonProbe, HelpTextsTellTheOptionFromAMention) {
  struct Case {
    std::string help;
    bool lists;
  };
  // A listing is recognised where the option stands indented at the head of its line, alone or
  // after a short form such as "-n,", with either line ending. The same word inside a sentence, as
  // the start of "--no-daemonize", or without indentation does not count.
  const std::vector<Case> cases = {
      {"Options:\n      --no-daemon\n          Run without the shared background server, even if it is already "
       "running\n",
       true},
      {"Options:\r\n      --no-daemon\r\n  -h, --help\r\n", true},
      {"  -n, --no-daemon    Run without the server\n", true},
      {"Commands:\n  remote-control    Manage the app-server daemon (see --no-daemon)\n", false},
      {"      --no-daemonize\n", false},
      {"--no-daemon\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.help);
    EXPECT_EQ(help_lists_no_daemon(c.help), c.lists);
  }
}

TEST(NoDaemonProbe, LearntOncePerCodexExecutable) {
  CodexHome box;
  const auto helps = box.sandbox.root / "help-runs.txt";
  box.env.set("FAKE_CODEX_HELP_RECORD", helps.string());
  auto help_runs = [&] {
    std::string text = testing::slurp(helps);
    return std::ranges::count(text, '\n');
  };
  // Copies an identical file into place, so a repeated question shows that a replaced executable
  // is noticed without any difference in content.
  auto install_codex = [&] {
    std::filesystem::remove(box.sandbox.bin / "codex");
    std::filesystem::copy_file(testing::fixture_path("fake_codex"), box.sandbox.bin / "codex");
  };
  auto probe = [] { return NoDaemonProbe::start("codex").finish(); };

  box.env.set("FAKE_CODEX_HELP", "no-daemon");
  EXPECT_TRUE(probe());
  EXPECT_EQ(help_runs(), 1);
  box.env.set("FAKE_CODEX_HELP", "");
  EXPECT_TRUE(probe()) << "the answer kept for this executable";
  EXPECT_TRUE(NoDaemonProbe::start(box.codex().string()).finish()) << "the same executable by its path";
  EXPECT_EQ(help_runs(), 1);

  // An upgrade (or here, a downgrade) replaces the file.
  install_codex();
  EXPECT_FALSE(probe());
  // A negative answer is stored as well: the second probe adds no run, which leaves the count at
  // two.
  EXPECT_FALSE(probe());
  EXPECT_EQ(help_runs(), 2);

  // A help that fails tells nothing, so it is asked again next time.
  install_codex();
  box.env.set("FAKE_CODEX_HELP", "fail");
  EXPECT_FALSE(probe());
  box.env.set("FAKE_CODEX_HELP", "no-daemon");
  EXPECT_TRUE(probe());
  // Two runs more than before: the failed help, whose false is not stored, and the one that then
  // found the option.
  EXPECT_EQ(help_runs(), 4);
  // A Codex that cannot be run counts as one without the option; the probe has no separate error
  // for it.
  EXPECT_FALSE(NoDaemonProbe::start("no-such-codex").finish());
}

}  // namespace catalog_test
}  // namespace varnel
