/*
 * Feeds upstream statuses, bodies and Retry-After values through failure_for_status and holds the
 * code and message it returns to an exact table.
 */
#include "upstream_failure.h"

#include <gtest/gtest.h>

namespace brellix {
namespace upstream_failure_test {

TEST(FailureForStatus, MapsUpstreamStatusesToCodexCodes) {
  struct Case {
    long status;
    std::string body;
    std::string retry_after;
    std::string code;
    std::string message;
  };
  // The message quotes error.message, error itself when it is plain text, or detail as JSON; a
  // body with none of these is quoted without its trailing newline, and an empty one is named as
  // empty. The body can also decide the code: a 400 is invalid_prompt until its text speaks of the
  // maximum context length.
  const Case cases[] = {
      {400, R"({"error":{"message":"bad tool schema"}})", "", "invalid_prompt", "upstream 400: bad tool schema"},
      {400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})", "", "context_length_exceeded",
       "upstream 400: This model's maximum context length is 8192 tokens"},
      {422, R"({"detail":[{"msg":"extra_forbidden"}]})", "", "invalid_prompt", R"(upstream 422: [{"msg":"extra_forbidden"}])"},
      {401, R"({"error":"Invalid API key"})", "", "invalid_prompt", "upstream 401: Invalid API key"},
      {402, R"({"error":{"message":"Insufficient Balance"}})", "", "invalid_prompt", "upstream 402: Insufficient Balance"},
      {429, R"({"error":{"message":"slow down"}})", "7", "rate_limit_exceeded", "upstream 429: slow down (try again in 7s)"},
      {500, "<html>oops</html>\n", "", "server_error", "upstream 500: <html>oops</html>"},
      {503, "", "", "server_error", "upstream 503: (empty body)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Failure f = failure_for_status(c.status, c.body, c.retry_after);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.message, c.message);
  }
}

}  // namespace upstream_failure_test
}  // namespace brellix
