#include "toml_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tomlplusplus.h"

namespace varnel {
namespace toml_value_test {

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

}  // namespace toml_value_test
}  // namespace varnel
