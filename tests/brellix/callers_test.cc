#include "callers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "relay_settings.h"
#include "stream_slots.h"

namespace brellix {
namespace callers_test {

// Each way a relay can be set up, against each token a caller may send: who is admitted, as
// whom, what the upstream is sent, and which token the log must not show.
TEST(Callers, AdmitNameRedactAndForwardByHowTheRelayIsSetUp) {
  testing::TempDir dir(std::filesystem::temp_directory_path().string());
  std::ofstream(dir.file("keys")) << "alice " << key_hash_field("key-a") << " rpm=3\nroot " << key_hash_field("key-r")
                                  << " admin\n";
  RelaySettings open_relay;
  RelaySettings keyed{.api_key = "sk-up"};
  RelaySettings with_token{.api_key = "sk-up", .caller_token = "tok"};
  RelaySettings team{.api_key = "sk-up", .keys_file = dir.file("keys")};
  struct Case {
    const RelaySettings* settings;
    std::string authorization;
    bool admitted;
    std::string user;
    std::string upstream_bearer;
    bool token_is_secret;
  };
  const Case cases[] = {
      {&open_relay, "Bearer sk-mine", true, "", "sk-mine", true},
      {&open_relay, "", true, "", "", true},
      {&keyed, "Bearer sk-up", true, "", "sk-up", false},
      {&keyed, "bearer  sk-up ", true, "", "sk-up", false},
      {&keyed, "Bearer sk-upx", false, "", "sk-up", false},
      {&with_token, "Bearer tok", true, "", "sk-up", false},
      {&with_token, "Bearer sk-up", false, "", "sk-up", false},
      {&team, "Bearer key-a", true, "alice", "sk-up", true},
      {&team, "Bearer key-r", true, "root", "sk-up", true},
      {&team, "Bearer sk-up", false, "-", "sk-up", false},
      {&team, "Basic key-a", false, "-", "sk-up", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    Callers callers(*c.settings);
    ASSERT_TRUE(callers.load_keys());
    Callers::Caller caller = callers.identify(c.authorization);
    EXPECT_EQ(caller.admitted, c.admitted);
    EXPECT_EQ(caller.user, c.user);
    EXPECT_EQ(callers.upstream_bearer(c.authorization), c.upstream_bearer);
    std::vector<std::string> secrets = callers.secrets(c.authorization);
    std::string sent = bearer_token(c.authorization);
    bool redacted = !sent.empty() && std::ranges::find(secrets, sent) != secrets.end();
    // The relay's own key is always a secret, whoever sends it.
    if (sent != "sk-up" && sent != "tok") {
      EXPECT_EQ(redacted, c.token_is_secret && !sent.empty());
    }
  }
  Callers callers(team);
  ASSERT_TRUE(callers.load_keys());
  EXPECT_EQ(callers.identify("Bearer key-a").rpm, 3u);
  EXPECT_TRUE(callers.identify("Bearer key-r").admin);
  EXPECT_FALSE(callers.identify("Bearer key-a").admin);
}

TEST(Callers, ABrokenKeysFileKeepsTheTableInForce) {
  testing::TempDir dir(std::filesystem::temp_directory_path().string());
  RelaySettings team{.keys_file = dir.file("keys")};
  Callers callers(team);
  auto missing = callers.load_keys();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().front(), "reading keys file " + dir.file("keys"));
  EXPECT_FALSE(callers.identify("Bearer key-a").admitted);
  std::ofstream(dir.file("keys")) << "alice " << key_hash_field("key-a") << "\n";
  ASSERT_EQ(callers.load_keys().value_or(0), 1u);
  std::ofstream(dir.file("keys"), std::ios::app) << "bob nothing\n";
  auto broken = callers.load_keys();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain(),
            (std::vector<std::string>{"keys file " + dir.file("keys"),
                                      "line 2: the second field must be sha256: and 64 hex digits (brellix keys hash makes it)"}));
  EXPECT_EQ(callers.identify("Bearer key-a").user, "alice");
}

// An emptied keys file is more often a slip than a wish to lock everyone out: it is refused, and the
// callers in force stay, unless the relay was told to allow it.
TEST(Callers, AnEmptyKeysFileIsRefusedUnlessAllowed) {
  testing::TempDir dir(std::filesystem::temp_directory_path().string());
  std::ofstream(dir.file("keys")) << "alice " << key_hash_field("key-a") << "\n";
  RelaySettings team{.keys_file = dir.file("keys")};
  Callers callers(team);
  ASSERT_EQ(callers.load_keys().value_or(0), 1u);
  std::ofstream(dir.file("keys")) << "# everyone left\n";
  auto emptied = callers.load_keys();
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().kind(), varnel::ErrorKind::Empty);
  EXPECT_EQ(emptied.error().message(), "keys file " + dir.file("keys") +
                                           " names no callers; add one with brellix keys add, or start with "
                                           "--allow-empty-keys");
  EXPECT_EQ(callers.identify("Bearer key-a").user, "alice");

  team.allow_empty_keys = true;
  Callers allowing(team);
  EXPECT_EQ(allowing.load_keys().value_or(7), 0u);
  EXPECT_FALSE(allowing.identify("Bearer key-a").admitted);
}

// A caller's streams at once: their line's own number, else a quarter of the relay's streams; a
// relay without a keys file has one caller in many sessions, and no such cap.
TEST(Callers, StreamsAtOnceComeFromTheLineOrAQuarterOfTheRelays) {
  testing::TempDir dir(std::filesystem::temp_directory_path().string());
  std::ofstream(dir.file("keys")) << "alice " << key_hash_field("key-a") << " streams=9\nbob " << key_hash_field("key-b")
                                  << "\n";
  RelaySettings team{.api_key = "sk-up", .max_streams = 40, .keys_file = dir.file("keys")};
  Callers callers(team);
  ASSERT_TRUE(callers.load_keys());
  EXPECT_EQ(callers.identify("Bearer key-a").streams, 9u);
  EXPECT_EQ(callers.identify("Bearer key-b").streams, 10u);
  team.max_streams_per_caller = 3;
  Callers capped(team);
  ASSERT_TRUE(capped.load_keys());
  EXPECT_EQ(capped.identify("Bearer key-b").streams, 3u);
  RelaySettings keyed{.api_key = "sk-up", .max_streams = 40};
  EXPECT_EQ(Callers(keyed).identify("Bearer sk-up").streams, 0u);
}

TEST(StreamSlots, ACallerAtTheirCapWaitsForOneOfTheirOwnToEnd) {
  StreamSlots slots;
  StreamSlots::Slot first = slots.take("bob", 2);
  StreamSlots::Slot second = slots.take("bob", 2);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.take("bob", 2));
  EXPECT_TRUE(slots.take("dave", 2));
  EXPECT_TRUE(slots.take("carol", 0));
  EXPECT_EQ(slots.open("carol"), 0u);
  // A copy holds the same place: the count falls once the last copy goes.
  StreamSlots::Slot copy = second;
  second.reset();
  EXPECT_EQ(slots.open("bob"), 2u);
  copy.reset();
  EXPECT_EQ(slots.open("bob"), 1u);
  EXPECT_TRUE(slots.take("bob", 2));
}

}  // namespace callers_test
}  // namespace brellix
