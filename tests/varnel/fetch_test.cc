/*
 * Sends GET requests that are all bound to fail and checks from the error how fetch treated the
 * URL: http and https count in either spelling of case, and another scheme or none is refused with
 * the URL quoted back.
 */
#include "fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace varnel {
namespace fetch_test {

// Which client a URL reaches shows in the words of its failure: the plain client's own, or libcurl's.
TEST(Fetch, TheSchemeChoosesTheClient) {
  // Nothing may listen on this port: an answer would make `reply` a success and stop the test.
  const std::string port = std::to_string(testing::free_port());
  struct Case {
    std::string url;
    std::string error_starts;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/v1/models", "cannot connect to 127.0.0.1 port " + port + ": Connection refused"},
      {"HTTP://127.0.0.1:" + port + "/v1/models", "cannot connect to 127.0.0.1 port " + port + ": Connection refused"},
      {"https://127.0.0.1:" + port + "/v1/models", "Failed to connect to 127.0.0.1 port " + port},
      {"Https://127.0.0.1:" + port + "/v1/models", "Failed to connect to 127.0.0.1 port " + port},
      {"ftp://127.0.0.1:" + port + "/v1/models", "not an http or https URL: ftp://127.0.0.1:" + port + "/v1/models"},
      {"127.0.0.1:" + port, "not an http or https URL: 127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    auto reply = fetch("GET", c.url, "", "", std::chrono::seconds(5));
    ASSERT_FALSE(reply) << c.url;
    // Only the start is compared, since libcurl goes on with details that vary between runs.
    EXPECT_TRUE(reply.error().one_line().starts_with(c.error_starts)) << c.url << ": " << reply.error().one_line();
  }
}

}  // namespace fetch_test
}  // namespace varnel
