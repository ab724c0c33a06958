/*
 * Checks how a provider's model list is read, merged with a built-in table, cached, and used to
 * price recorded usage. Raw JSON goes through parse_model_list into entries whose window, image
 * input and prices may each be unknown, and merge_models lays those over the table. The cache
 * tests write a list as text and read it back, and the last test puts such text in a state
 * directory, where cached_listed_prices gathers the prices that usage_report needs. The inputs are
 * literal text and fixed times, so no server or clock affects the results.
 */
#include "model_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "harness.h"
#include "usage_command.h"

namespace varnel {
namespace model_list_test {

using namespace std::chrono_literals;

// One entry as each provider or server writes it in its `GET /models` answer.
TEST(ModelList, ReadsEachProvidersFields) {
  struct Case {
    std::string provider;
    std::string entry;
    // The values are the id, the window and image input. An empty optional means that the provider
    // did not say, which is kept apart from a plain false.
    ListedModel expected;
  };
  // OpenRouter's own 200000 beats its top provider's 100000, which is used only when the model's
  // window is null. LM Studio's loaded 8192 beats the maximum of 32768, and its type alone decides
  // image input: "vlm" has it, "llm" does not. Negative, textual and fractional windows are
  // dropped, as is 99999999999, which is past the 32-bit limit of 4294967295; the entry itself
  // stays.
  const Case cases[] = {
      {"OpenRouter",
       R"({"id":"anthropic/claude-x","context_length":200000,"top_provider":{"context_length":100000},
           "architecture":{"modality":"text+image->text","input_modalities":["text","image"],"output_modalities":["text"]}})",
       {"anthropic/claude-x", 200000, true}},
      {"OpenRouter, text only", R"({"id":"t","context_length":131072,"architecture":{"input_modalities":["text"]}})",
       {"t", 131072, false}},
      {"OpenRouter, window only from the top provider", R"({"id":"t","context_length":null,"top_provider":{"context_length":65536}})",
       {"t", 65536, std::nullopt}},
      {"Groq", R"({"id":"llama-3.3-70b-versatile","object":"model","owned_by":"Meta","active":true,"context_window":131072})",
       {"llama-3.3-70b-versatile", 131072, std::nullopt}},
      {"vLLM", R"({"id":"Qwen/Qwen3-8B","object":"model","owned_by":"vllm","max_model_len":32768})",
       {"Qwen/Qwen3-8B", 32768, std::nullopt}},
      {"Moonshot", R"({"id":"kimi-k2.6","context_length":262144,"supports_image_in":true,"supports_video_in":true})",
       {"kimi-k2.6", 262144, true}},
      {"Mistral", R"({"id":"mistral-medium-3-5","max_context_length":262144,"capabilities":{"completion_chat":true,"vision":true}})",
       {"mistral-medium-3-5", 262144, true}},
      {"LM Studio", R"({"id":"qwen2-vl-7b","type":"vlm","max_context_length":32768,"loaded_context_length":8192})",
       {"qwen2-vl-7b", 8192, true}},
      {"LM Studio, text model", R"({"id":"llama","type":"llm","max_context_length":131072})", {"llama", 131072, false}},
      {"llama.cpp", R"({"id":"gemma.gguf","meta":{"n_ctx_train":131072,"n_vocab":262144},"capabilities":["completion","multimodal"]})",
       {"gemma.gguf", 131072, true}},
      {"Ollama", R"({"id":"llava:7b","object":"model","owned_by":"library"})", {"llava:7b", std::nullopt, std::nullopt}},
      {"DeepSeek", R"({"id":"deepseek-v4-pro","object":"model","owned_by":"deepseek"})",
       {"deepseek-v4-pro", std::nullopt, std::nullopt}},
      {"nonsense windows", R"({"id":"w","context_length":-5,"context_window":"big","max_model_len":4096.5})",
       {"w", std::nullopt, std::nullopt}},
      {"a window past 32 bits", R"({"id":"w","context_length":99999999999})", {"w", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto models = parse_model_list(R"({"object":"list","data":[)" + c.entry + "]}");
    ASSERT_TRUE(models) << models.error().message();
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ(models->front(), c.expected);
  }
}

TEST(ModelList, KeepsTheProvidersOrderAndSkipsEntriesWithoutAnId) {
  // Of the six entries the second has no id, the third an empty one and the fourth a number, so
  // they are skipped. The last repeats "b", which leaves b and a. One bad entry must not cost the
  // whole list.
  auto models = parse_model_list(R"({"data":[{"id":"b"},{"object":"model"},{"id":""},{"id":7},{"id":"a"},{"id":"b"}]})");
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<ListedModel>{{"b", {}, {}}, {"a", {}, {}}}));
  // Some servers answer with the bare array.
  auto bare = parse_model_list(R"([{"id":"x"}])");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (std::vector<ListedModel>{{"x", {}, {}}}));
}

// A list of tens of thousands of ids, each given twice, keeps each once in the list's order.
TEST(ModelList, ManyRepeatedIdsAreKeptOnceInOrder) {
  nlohmann::json data = nlohmann::json::array();
  // With two rounds this makes 100000 entries. Comparing each id with all those kept so far would
  // take some 2.5 billion string comparisons, so a slow search for repeats shows up as a very slow
  // test.
  constexpr int count = 50000;
  for (int round = 0; round < 2; ++round) {
    // The round gives the window, 1 for the first copy of an id and 2 for the second, so the
    // result shows which copy was kept.
    for (int i = 0; i < count; ++i) data.push_back({{"id", "m" + std::to_string(i)}, {"context_length", round + 1}});
  }
  auto models = parse_model_list(nlohmann::json{{"data", data}}.dump());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), static_cast<size_t>(count));
  EXPECT_EQ(models->front().id, "m0");
  EXPECT_EQ(models->back().id, "m" + std::to_string(count - 1));
  EXPECT_EQ(models->back().context_window, 1u) << "the first of the two is kept";
}

// The context a server runs a model with, where its list says, is told apart from the trained one.
TEST(ModelList, ServedContextIsMarkedAsTheRuntimeOne) {
  auto models = parse_model_list(R"({"data":[
      {"id":"vllm-model","max_model_len":8192},
      {"id":"lms-loaded","loaded_context_length":4096,"max_context_length":131072},
      {"id":"lms-idle","max_context_length":131072},
      {"id":"hosted","context_length":200000}]})");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 4u);
  // max_model_len and loaded_context_length tell what the server runs now, so they set the mark.
  // max_context_length and context_length tell only what the model can take, and leave it off.
  EXPECT_TRUE((*models)[0].runtime_context);
  // The loaded 4096 is taken although the same entry gives a maximum of 131072.
  EXPECT_EQ((*models)[1].context_window, 4096u);
  EXPECT_TRUE((*models)[1].runtime_context);
  EXPECT_FALSE((*models)[2].runtime_context);
  EXPECT_FALSE((*models)[3].runtime_context);
}

TEST(ModelList, RefusesWhatIsNoList) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The last case has a "data" member that is an object. It is refused like a missing one and not
  // read as a list of one, so callers can tell a wrong answer from an empty list.
  const Case cases[] = {
      {"<html>", "the model list is not JSON"},
      {R"({"object":"list"})", "the model list has no \"data\" array"},
      {R"({"data":{"id":"x"}})", "the model list has no \"data\" array"},
  };
  for (const Case& c : cases) {
    auto models = parse_model_list(c.text);
    ASSERT_FALSE(models) << c.text;
    EXPECT_EQ(models.error().message(), c.message);
  }
}

// The number is the window and the last value is image input, which the second and third leave out
// and so do not have.
constexpr ProviderModel table[] = {
    {"vision-a", "Vision A", "A table model that sees.", 256000, true},
    {"text-b", "Text B", "A table model.", 1000000},
    {"gone-c", "Gone C", "Not listed any more.", 64000},
};

TEST(ModelList, MergesTheTableWithTheListTheListWinning) {
  std::vector<ListedModel> listed = {
      {"new-d", 400000, true},
      {"text-b", 500000, std::nullopt},
      {"vision-a", std::nullopt, std::nullopt},
      {"plain-e", std::nullopt, std::nullopt},
  };
  // Table models come first in the table's order, though the list has them the other way round,
  // and list-only models follow in the list's order. text-b takes the listed 500000 over its
  // 1000000, while vision-a, listed without details, keeps its 256000 and image input. The last
  // two flags tell whether the model is in the table and whether it is listed, so gone-c stays but
  // is marked as not listed.
  std::vector<KnownModel> expected = {
      {"vision-a", "Vision A", "A table model that sees.", 256000, true, true, true},
      {"text-b", "Text B", "A table model.", 500000, false, true, true},
      {"gone-c", "Gone C", "Not listed any more.", 64000, false, true, false},
      {"new-d", "new-d", "Listed by the provider.", 400000, true, false, true},
      {"plain-e", "plain-e", "Listed by the provider.", std::nullopt, false, false, true},
  };
  EXPECT_EQ(merge_models(table, listed), expected);

  // The list saying "no images" overrides the table.
  std::vector<KnownModel> merged = merge_models(table, {{"vision-a", std::nullopt, false}});
  // Only a stated false changes the table's value; the unknown in the list above left it as it
  // was.
  EXPECT_FALSE(merged.front().image_input);
}

TEST(ModelList, CacheKeepsTheListAndItsTime) {
  // The three models have image input true, unknown and false, so a cache that merged the last two
  // would fail the comparison below.
  CachedModelList cache{std::chrono::system_clock::time_point(std::chrono::seconds(1790000000)),
                        {{"a", 128000, true}, {"b", std::nullopt, std::nullopt}, {"c", std::nullopt, false}}};
  std::string text = model_list_cache_text("openrouter", "https://openrouter.ai/api/v1", cache);
  auto read = parse_model_list_cache(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fetched_at, cache.fetched_at);
  EXPECT_EQ(read->models, cache.models);
  // The text is valid JSON but lacks the fetch time, without which the age of the list cannot be
  // judged.
  EXPECT_FALSE(parse_model_list_cache(R"({"models":[]})"));
  EXPECT_FALSE(parse_model_list_cache("not json"));

  auto fetched = cache.fetched_at;
  EXPECT_TRUE(is_fresh(cache, fetched + 1h));
  EXPECT_TRUE(is_fresh(cache, fetched + 23h + 59min));
  // The limit itself is already too old: a list is fresh for less than 24 hours.
  EXPECT_FALSE(is_fresh(cache, fetched + 24h));
  // A fetch time in the future, as after the clock was set back, counts as stale. Otherwise such a
  // list would stay fresh until the clock had caught up and a day more had passed.
  EXPECT_FALSE(is_fresh(cache, fetched - 1h));
}

}  // namespace model_list_test
}  // namespace varnel

namespace varnel {
namespace model_list_test {

// OpenRouter publishes USD per token as decimal strings; usage wants them per million tokens.
TEST(ModelList, ReadsOpenRoutersPricesPerMillionTokens) {
  struct Case {
    const char* name;
    const char* pricing;
    std::optional<TokenPrices> expected;
  };
  // "0.0000003" a token times a million is 0.3. A price of "0" is a real price and gives zero, but
  // "-1" gives none. Input and output prices are needed together, so a missing or unreadable one
  // drops both, while a bad cache price is left out alone.
  const Case cases[] = {
      {"input, cached input and output", R"({"prompt":"0.0000003","completion":"0.0000012","input_cache_read":"0.00000003"})",
       TokenPrices{.input = 0.3, .cached_input = 0.03, .output = 1.2}},
      {"no cache price: cached input costs the input price", R"({"prompt":"0.000002","completion":"0.000008"})",
       TokenPrices{.input = 2, .output = 8}},
      {"a free model is priced at zero, not unknown", R"({"prompt":"0","completion":"0"})",
       TokenPrices{.input = 0, .output = 0}},
      {"the router's varying price (-1) is no price", R"({"prompt":"-1","completion":"-1"})", std::nullopt},
      {"without an output price there is none", R"({"prompt":"0.000001"})", std::nullopt},
      {"text that is no number", R"({"prompt":"cheap","completion":"0.000001"})", std::nullopt},
      {"a cache price that is no number is left out", R"({"prompt":"0.000001","completion":"0.000002","input_cache_read":""})",
       TokenPrices{.input = 1, .output = 2}},
  };
  for (const Case& c : cases) {
    // Doubled braces are fmt's way to write a single one; the lone pair takes the pricing object.
    auto models = parse_model_list(fmt::format(R"({{"data":[{{"id":"m","pricing":{}}}]}})", c.pricing));
    ASSERT_TRUE(models) << c.name;
    ASSERT_EQ(models->size(), 1u) << c.name;
    const auto& prices = models->front().prices;
    // After this check both sides have prices or neither has, so the values expected can be read
    // once the next line has passed.
    ASSERT_EQ(prices.has_value(), c.expected.has_value()) << c.name;
    if (!prices) continue;
    // Decimal prices scaled to a million tokens are not exact in binary, so they are compared
    // within a small tolerance.
    EXPECT_NEAR(prices->input, c.expected->input, 1e-9) << c.name;
    EXPECT_NEAR(prices->output, c.expected->output, 1e-9) << c.name;
    ASSERT_EQ(prices->cached_input.has_value(), c.expected->cached_input.has_value()) << c.name;
    if (prices->cached_input) EXPECT_NEAR(*prices->cached_input, *c.expected->cached_input, 1e-9) << c.name;
  }
}

TEST(ModelList, UpstreamHostIsTheOneTheRelayRecords) {
  // Letter case, port, user name, path, query and the brackets of an IPv6 address must all go.
  // Prices are looked up by this host as the usage log has it, so any difference would leave a
  // model without a price.
  const std::pair<const char*, const char*> cases[] = {
      {"https://openrouter.ai/api/v1", "openrouter.ai"},
      {"https://OpenRouter.AI:443/api/v1?x=1", "openrouter.ai"},
      {"http://user@127.0.0.1:8080/v1", "127.0.0.1"},
      {"http://[::1]:11434/v1", "::1"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(upstream_host(url), host) << url;
}

// The cached list keeps the prices, and `usage` finds them by the upstream's host and the model,
// from every provider's cache in the state directory.
TEST(ModelList, CachedListsGiveUsageItsListedPrices) {
  testing::UserHome dir;
  std::filesystem::path state = dir.root / "state";
  std::filesystem::create_directories(state);
  CachedModelList router{std::chrono::system_clock::time_point(std::chrono::seconds(1790000000)),
                         {{"vendor/model", 128000, false, TokenPrices{.input = 2, .cached_input = 0.5, .output = 8}},
                          {"vendor/unpriced", 128000, false, std::nullopt}}};
  std::string text = model_list_cache_text("openrouter", "https://openrouter.ai/api/v1", router);
  auto read = parse_model_list_cache(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->models, router.models);
  std::ofstream(state / "model-list-openrouter-0000000000000001.json") << text;
  // A cache file that cannot be parsed must be passed over, without losing the prices from the
  // others.
  std::ofstream(state / "model-list-broken-0000000000000002.json") << "{not json";
  std::ofstream(state / "brellix-4555.usage.jsonl")
      << R"({"time":"2026-12-16T10:00:00.000Z","port":4555,"host":"openrouter.ai","model":"vendor/model","session":"s","status":200,"outcome":"completed","tokens_in":1000000,"cached":500000,"tokens_out":100000,"reasoning":0})"
      << "\n";

  ListedPrices listed = cached_listed_prices(state);
  // Only vendor/model is left, as the unpriced model and the broken file add nothing.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->first, (std::pair<std::string, std::string>{"openrouter.ai", "vendor/model"}));

  // 500k fresh input at $2, 500k cached at $0.5 and 100k output at $8 per million: $2.05.
  ConfigFile config;
  // The port is the one in the usage log's name and record, which ties that log to this profile.
  config.profiles["router"] = ProfileConfig{.provider = "openrouter", .port = 4555};
  UsageArgs args{.profile = "router", .grouping = UsageGrouping::Model, .since = "2026-12-01"};
  // The time given as now is noon UTC on 17 December 2026, so the record of 16 December lies
  // between the start date and now.
  auto report = usage_report(args, config, state, std::chrono::system_clock::from_time_t(1797508800), listed);
  ASSERT_TRUE(report) << report.error().message();
  // The million input tokens in the log include the 500000 cached ones. Charging all of them at
  // the full price as well would give $3.05.
  EXPECT_NE(report->find("$2.0500"), std::string::npos) << *report;
}

}  // namespace model_list_test
}  // namespace varnel
