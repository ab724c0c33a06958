#include "proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace varnel {
namespace proxy_test {

TEST(Proxy, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.5.6.7", "localhost", "LocalHost", "localhost.", "api.localhost", "::1",
                           "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "localhost.example.com", "mylocalhost", "::2", "", "127.0.0.1.nip.io",
                           "api.deepseek.com"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(Proxy, NoProxyGainsTheLoopbackHostsOnce) {
  struct Case {
    const char* user;
    const char* expected;
  } cases[] = {
      {"", "127.0.0.1,localhost,::1"},
      {"  ", "127.0.0.1,localhost,::1"},
      {".corp.example,10.0.0.0/8", ".corp.example,10.0.0.0/8,127.0.0.1,localhost,::1"},
      {"localhost, 127.0.0.1", "localhost, 127.0.0.1,::1"},
      {"LOCALHOST,[::1],", "LOCALHOST,[::1],127.0.0.1"},
      {"127.0.0.1,localhost,::1", "127.0.0.1,localhost,::1"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(no_proxy_with_loopback(c.user), c.expected) << '"' << c.user << '"';
    // Adding again changes nothing.
    EXPECT_EQ(no_proxy_with_loopback(no_proxy_with_loopback(c.user)), c.expected) << '"' << c.user << '"';
  }
}

TEST(Proxy, ReportsTheVariablesSetAndWhetherLoopbackIsExempt) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> set;
    bool exempt;
    bool proxied;
  } cases[] = {
      {"no proxy at all", {}, {}, false, false},
      {"an empty variable is no proxy", {{"HTTP_PROXY", ""}}, {}, false, false},
      {"both cases, no exemption",
       {{"HTTPS_PROXY", "http://p:3128"}, {"all_proxy", "socks5://p:1080"}, {"NO_PROXY", ".corp"}},
       {"HTTPS_PROXY", "all_proxy"},
       false,
       true},
      {"exempt by NO_PROXY", {{"http_proxy", "http://p:3128"}, {"NO_PROXY", "localhost,127.0.0.1,::1"}}, {"http_proxy"}, true, false},
      {"exempt by a star", {{"ALL_PROXY", "http://p:3128"}, {"no_proxy", "*"}}, {"ALL_PROXY"}, true, false},
      {"one of two lists misses ::1",
       {{"HTTP_PROXY", "http://p:3128"}, {"no_proxy", "localhost,127.0.0.1,::1"}, {"NO_PROXY", "localhost,127.0.0.1"}},
       {"HTTP_PROXY"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment found = proxy_environment([&](const char* name) -> std::optional<std::string> {
      if (auto it = c.env.find(name); it != c.env.end()) return it->second;
      return std::nullopt;
    });
    EXPECT_EQ(found.set, c.set);
    EXPECT_EQ(found.loopback_exempt, c.exempt);
    EXPECT_EQ(found.loopback_proxied(), c.proxied);
  }
}

}  // namespace proxy_test
}  // namespace varnel
