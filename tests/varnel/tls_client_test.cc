/*
 * Checks which extra CA file extra_ca picks, and from which variable, by running it over a table
 * of small environments.
 */
#include "tls_client.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnel {
namespace tls_client_test {

// The CA beside the system's is the one Codex would take: CODEX_CA_CERTIFICATE first, an empty
// variable as good as unset.
TEST(ExtraCa, CodexsVariableComesFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<ExtraCa> expected;
  };
  // With both variables empty the result is no extra CA at all, the same as with neither set.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"CODEX_CA_CERTIFICATE", "/team/ca.pem"}}, ExtraCa{"CODEX_CA_CERTIFICATE", "/team/ca.pem"}},
      {{{"SSL_CERT_FILE", "/etc/bundle.pem"}}, ExtraCa{"SSL_CERT_FILE", "/etc/bundle.pem"}},
      {{{"CODEX_CA_CERTIFICATE", "/team/ca.pem"}, {"SSL_CERT_FILE", "/etc/bundle.pem"}},
       ExtraCa{"CODEX_CA_CERTIFICATE", "/team/ca.pem"}},
      {{{"CODEX_CA_CERTIFICATE", ""}, {"SSL_CERT_FILE", "/etc/bundle.pem"}}, ExtraCa{"SSL_CERT_FILE", "/etc/bundle.pem"}},
      {{{"CODEX_CA_CERTIFICATE", ""}, {"SSL_CERT_FILE", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so the machine's own CA variables cannot sway the
    // result. An unset name gives nullopt and an empty value gives an empty string, which leaves
    // it to extra_ca to treat the two alike.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(extra_ca(env), c.expected) << ::testing::PrintToString(c.env);
  }
}

}  // namespace tls_client_test
}  // namespace varnel
