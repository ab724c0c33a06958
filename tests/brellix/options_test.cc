/*
 * Checks how command-line arguments and environment variables become an options value, which
 * errors a wrong set of them gives, and what the help and the printed client configuration say.
 * Tests that parse hand a list of arguments and a map of variables to one helper, which wraps the
 * map as the lookup function the parser asks, so the variables set on the machine running the
 * tests do not come in through that lookup. The result holds either options or an error, and a
 * test asserts which before it reads one. Error messages are compared in full, so a change of
 * wording there must be made here too.
 */
#include "options.h"
#include "host_quirks.h"

#include <map>
#include <ranges>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brellix {
namespace options_test {

using namespace std::chrono_literals;

// The lambda owns a copy of the map, so the lookup stays valid after the argument of this function
// is gone. A name that is not in the map gives nullopt, while a variable set to an empty string
// gives that string, which keeps unset and empty apart for the parser.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    // The map compares with plain std::less on std::string, which takes no string_view as a key,
    // so the name is copied into a string first.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The arguments start with the first option, without a program name. They are views, so the text
// must outlive the options if the parser keeps any; the tests pass string literals, which live as
// long as the program. Leaving out the map means that no variable is set.
Result<Options> parse(std::vector<std::string_view> args, std::map<std::string, std::string> env = {}) {
  return parse_options(args, fake_env(std::move(env)));
}

TEST(Options, ServeTakesArgumentsBeforeEnvironment) {
  auto options = parse({"--port", "4501", "--upstream", "https://api.deepseek.com/v1/"},
                       {{"BRELLIX_PORT", "9"}, {"BRELLIX_UPSTREAM", "http://x"}, {"OPENAI_API_KEY", "k2"}});
  // ASSERT leaves the test here on an error, before the lines below would dereference options that
  // do not exist. The streamed message is evaluated on failure alone, so error() is not called on
  // a success.
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->mode, Mode::Serve);
  EXPECT_EQ(options->port, 4501);
  // The slash at the end of the given URL is gone.
  EXPECT_EQ(options->upstream, "https://api.deepseek.com/v1");
  // The user's OpenAI key is neither demanded from callers nor sent to another provider.
  EXPECT_EQ(options->api_key, "");
}

TEST(Options, UpstreamSchemeInAnyCase) {
  // The scheme is accepted in capitals and comes out in lower case, while the host keeps the case
  // it was typed in. Both slashes at the end are dropped, not just one.
  auto options = parse({"--port", "1", "--upstream", "HTTPS://api.DeepSeek.com/v1//"});
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->upstream, "https://api.DeepSeek.com/v1");
}

TEST(Options, LimitsAndTimeouts) {
  auto defaults = parse({"--port", "1", "--upstream", "http://x"});
  ASSERT_TRUE(defaults) << defaults.error().message();
  // These defaults are written out as numbers, so changing one of them in the relay fails here
  // until the test is changed as well.
  EXPECT_EQ(defaults->upstream_idle, std::chrono::seconds(300));
  EXPECT_EQ(defaults->header_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults->max_body_bytes, 64u * 1024 * 1024);

  // Mixes the two spellings an option may have, "--name value" and "--name=value".
  auto set = parse({"--port", "1", "--upstream", "http://x", "--upstream-idle-timeout", "0.25", "--header-timeout=2",
                    "--max-body-bytes", "1000"});
  ASSERT_TRUE(set) << set.error().message();
  // Fractions of a second survive: 0.25 becomes 250 ms and is not rounded to 0.
  EXPECT_EQ(set->upstream_idle, std::chrono::milliseconds(250));
  EXPECT_EQ(set->header_timeout, std::chrono::seconds(2));
  EXPECT_EQ(set->max_body_bytes, 1000u);
}

TEST(Options, RecordFilesFromArgumentsElseTheLaunchersEnvironment) {
  auto none = parse({"--port", "1", "--upstream", "http://x"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->log_file, "");
  EXPECT_EQ(none->usage_file, "");
  EXPECT_EQ(none->rotate_bytes, 16u * 1024 * 1024);

  // Shared by the two parses below. The helper takes the map by value, so the first call leaves it
  // whole for the second.
  std::map<std::string, std::string> env = {{"BRELLIX_LOG_FILE", "/s/b.log"},
                                            {"BRELLIX_USAGE_FILE", "/s/b.usage.jsonl"},
                                            {"BRELLIX_ROTATE_BYTES", "4096"}};
  auto from_env = parse({"--port", "1", "--upstream", "http://x"}, env);
  ASSERT_TRUE(from_env) << from_env.error().message();
  EXPECT_EQ(from_env->log_file, "/s/b.log");
  EXPECT_EQ(from_env->usage_file, "/s/b.usage.jsonl");
  EXPECT_EQ(from_env->rotate_bytes, 4096u);

  // The same environment is still set, so each of the three values must come from its argument:
  // for example 100 bytes for rotation, not the 4096 of the variable.
  auto given = parse({"--port", "1", "--upstream", "http://x", "--log-file", "a.log", "--usage-file=u", "--rotate-bytes",
                      "100"},
                     env);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(given->log_file, "a.log");
  EXPECT_EQ(given->usage_file, "u");
  EXPECT_EQ(given->rotate_bytes, 100u);
}

TEST(Options, EnvironmentFillsWhatArgumentsLeaveOut) {
  // With no arguments, even the two required settings, port and upstream, may come from variables.
  // Both key variables are set, and the relay's own one wins: k1, not k2.
  auto options = parse({}, {{"BRELLIX_PORT", "4502"}, {"BRELLIX_UPSTREAM", "http://127.0.0.1:9/v1"},
                            {"BRELLIX_API_KEY", "k1"}, {"OPENAI_API_KEY", "k2"}, {"BRELLIX_CALLER_TOKEN", "t1"}});
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->port, 4502);
  EXPECT_EQ(options->upstream, "http://127.0.0.1:9/v1");
  EXPECT_EQ(options->api_key, "k1");
  EXPECT_EQ(options->caller_token, "t1");
}

TEST(Options, UsageErrors) {
  // One wrong command line and the exact message it must give.
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // A row that tests a value gives the other required options correctly, so that their absence is
  // not what gets reported. "serve" stands alone, without port or upstream, and the stray word is
  // still what the message names. Numbers must be whole: "12a" and "64M" are refused, not read as
  // 12 and 64. Port 0, which the help offers for picking a free port, is refused with
  // --print-config, whose snippet has the port written into its base_url.
  const Case cases[] = {
      {{"--upstream", "http://x"}, "missing --port (or BRELLIX_PORT)"},
      {{"--port", "1"}, "missing --upstream (or BRELLIX_UPSTREAM)"},
      {{"--port", "70000", "--upstream", "http://x"}, "invalid port \"70000\" from --port: expected a number from 1 to 65535"},
      {{"--port", "12a", "--upstream", "http://x"}, "invalid port \"12a\" from --port: expected a number from 1 to 65535"},
      {{"--port", "1", "--upstream", "ftp://x"}, "upstream URL \"ftp://x\" must start with http:// or https://"},
      {{"--port", "1", "--upstream", "http:/x"}, "upstream URL \"http:/x\" must start with http:// or https://"},
      {{"--port", "1", "--upstream", "http://x y"}, "upstream URL \"http://x y\" must not contain white space"},
      {{"--port", "1", "--upstream"}, "option --upstream needs a value"},
      {{"--port", "1", "--upstream", "http://x", "--verbose"}, "unknown option \"--verbose\""},
      {{"serve"}, "unexpected argument \"serve\""},
      {{"--port", "1", "--upstream", "http://x", "--upstream-idle-timeout", "-1"},
       "invalid --upstream-idle-timeout \"-1\": expected a number of seconds"},
      {{"--port", "1", "--upstream", "http://x", "--header-timeout", "0"},
       "invalid --header-timeout \"0\": expected a number of seconds"},
      {{"--port", "1", "--upstream", "http://x", "--max-body-bytes", "64M"},
       "invalid --max-body-bytes \"64M\": expected a positive number"},
      {{"--port", "1", "--upstream", "http://x", "--rotate-bytes", "0"},
       "invalid --rotate-bytes \"0\": expected a positive number"},
      {{"--port", "1", "--upstream", "http://x", "--keepalive-ms", "0"},
       "invalid --keepalive-ms \"0\": expected a positive number"},
      {{"--print-config", "--port", "0", "--upstream", "http://x"},
       "invalid port \"0\" from --port: expected a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    auto options = parse(c.args);
    // The expected message tells which row failed, since the loop gives no other sign of it.
    // Stopping here also keeps error() from being called on a success.
    ASSERT_FALSE(options) << c.message;
    EXPECT_EQ(options.error().message(), c.message);
  }
}

TEST(Options, StreamAndConnectionCaps) {
  auto defaults = parse({"--port", "1", "--upstream", "http://x"});
  ASSERT_TRUE(defaults) << defaults.error().message();
  // Compared with the constants and not with numbers, so a new default for either cap needs no
  // change here.
  EXPECT_EQ(defaults->max_streams, relay_defaults::max_streams);
  EXPECT_EQ(defaults->max_connections, relay_defaults::max_connections);
  auto set = parse({"--port", "1", "--upstream", "http://x", "--max-streams", "3", "--max-connections=40"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->max_streams, 3u);
  EXPECT_EQ(set->max_connections, 40u);
  // Zero is an error for this cap and does not mean "no limit".
  auto zero = parse({"--port", "1", "--upstream", "http://x", "--max-streams", "0"});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid --max-streams \"0\": expected a positive number");
}

// The help states each default where it is defined, so that a changed default changes the help.
TEST(Options, UsageShowsTheDefaultsInForce) {
  std::string usage = usage_text();
  // Each expected piece is built from the constant itself, so a number typed by hand into the help
  // fails once the constant moves. The shift by 20 divides by 1048576 to give MiB: 67108864 bytes
  // print as 64.
  const std::string lines[] = {
      fmt::format("(default {})\n", relay_defaults::keepalive.count()),
      fmt::format("streams open at once; more are answered 503 (default {})\n", relay_defaults::max_streams),
      fmt::format("connections open at once (default {})\n", relay_defaults::max_connections),
      fmt::format("largest request body accepted (default {}, {} MiB)\n", relay_defaults::max_body_bytes,
                  relay_defaults::max_body_bytes >> 20),
      fmt::format("whole head (default {})\n", std::chrono::duration_cast<std::chrono::seconds>(relay_defaults::header_timeout).count()),
  };
  // Prints the whole help on a failure, since a missing piece alone would not show what stands in
  // its place.
  for (const std::string& line : lines) EXPECT_NE(usage.find(line), std::string::npos) << line << "\nin:\n" << usage;
}

TEST(Options, ListenersKeysAndDrain) {
  // What one command line must give as listening address, port and drain time. The drain is kept
  // in milliseconds, so a row may write 30s or 2500ms.
  struct Case {
    std::vector<std::string_view> args;
    std::string host;
    uint16_t port;
    std::chrono::milliseconds drain;
  };
  const Case cases[] = {
      {{"--port", "8"}, "127.0.0.1", 8, 0ms},
      {{"--listen", "127.0.0.1:0"}, "127.0.0.1", 0, 30s},
      {{"--listen", "[::1]:9"}, "::1", 9, 30s},
      {{"--listen", "0.0.0.0:8080", "--keys-file", "k"}, "0.0.0.0", 8080, 30s},
      {{"--listen=[::]:80", "--keys-file=k", "--drain-seconds", "2.5"}, "::", 80, 2500ms},
      {{"--listen", "127.0.0.1:1", "--drain-seconds", "0"}, "127.0.0.1", 1, 0ms},
      {{"--port", "1", "--drain-seconds", "5"}, "127.0.0.1", 1, 5s},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args = c.args;
    // The upstream is required but beside the point here, so it is added to a copy of each row. It
    // goes at the end, which leaves the option under test first.
    args.insert(args.end(), {"--upstream", "http://x"});
    auto options = parse(args);
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->listen_host, c.host);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->drain, c.drain) << c.args[0];
  }
  // The metrics listener takes an address of the same form as --listen and is stored apart from
  // the main one, which here comes from --port.
  auto metrics = parse({"--port", "1", "--upstream", "http://x", "--metrics-listen", "[::1]:9100", "--public-host",
                        "relay.example", "--keys-file", "/etc/brellix/keys"});
  ASSERT_TRUE(metrics) << metrics.error().message();
  EXPECT_EQ(metrics->metrics_host, "::1");
  EXPECT_EQ(metrics->metrics_port, 9100);
  EXPECT_EQ(metrics->public_host, "relay.example");
  EXPECT_EQ(metrics->keys_file, "/etc/brellix/keys");
  auto from_env = parse({"--port", "1", "--upstream", "http://x"}, {{"BRELLIX_KEYS_FILE", "/k"}});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->keys_file, "/k");
}

TEST(Options, ListenerErrors) {
  struct Case {
    std::vector<std::string_view> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // The first two rows are well-formed addresses, refused because they listen beyond this machine
  // without a keys file. The address must be a literal one, so "localhost" fails, and IPv6 needs
  // brackets, since in "::1:80" nothing marks where the port begins. The port is checked after the
  // address is split, so 99999 gets the port message, with --listen named as its source. The last
  // row shows that a conflict is found even when one side comes from the environment and the other
  // from the command line.
  const Case cases[] = {
      {{"--listen", "0.0.0.0:8080"}, {},
       "--listen 0.0.0.0:8080 is reachable from other machines; give --keys-file PATH so that each caller needs a key of "
       "their own"},
      {{"--listen", "[::]:8080"}, {},
       "--listen [::]:8080 is reachable from other machines; give --keys-file PATH so that each caller needs a key of "
       "their own"},
      {{"--listen", "localhost:80"}, {},
       "invalid address \"localhost:80\" from --listen: expected ADDR:PORT, as 0.0.0.0:8080 or [::]:8080"},
      {{"--listen", "::1:80"}, {},
       "invalid address \"::1:80\" from --listen: expected ADDR:PORT, as 0.0.0.0:8080 or [::]:8080"},
      {{"--listen", "127.0.0.1"}, {},
       "invalid address \"127.0.0.1\" from --listen: expected ADDR:PORT, as 0.0.0.0:8080 or [::]:8080"},
      {{"--listen", "127.0.0.1:99999"}, {}, "invalid port \"99999\" from --listen: expected a number from 1 to 65535"},
      {{"--listen", "127.0.0.1:1", "--port", "2"}, {}, "--listen and --port both name the listener; give one"},
      {{"--port", "1", "--metrics-listen", "9100"}, {},
       "invalid address \"9100\" from --metrics-listen: expected ADDR:PORT, as 0.0.0.0:8080 or [::]:8080"},
      {{"--port", "1", "--drain-seconds", "-1"}, {}, "invalid --drain-seconds \"-1\": expected a number of seconds"},
      {{"--port", "1", "--keys-file", "k"}, {{"BRELLIX_CALLER_TOKEN", "t"}},
       "BRELLIX_CALLER_TOKEN and --keys-file both say who may call; give one"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args = c.args;
    // Without this, a row could fail for its missing upstream instead of the fault it is about.
    args.insert(args.end(), {"--upstream", "http://x"});
    auto options = parse(args, c.env);
    ASSERT_FALSE(options) << c.message;
    EXPECT_EQ(options.error().message(), c.message);
  }
}

// --redis comes from the command line or BRELLIX_REDIS_URL; a wrong one is named by its fault, never
// repeated, since it may hold a password.
TEST(Options, RedisIsReadFromTheLineOrTheEnvironmentAndNeverEchoed) {
  auto none = parse({"--port", "1", "--upstream", "http://x"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->redis);
  // The policy has a value even when no Redis is configured; it stays open unless --redis-failure
  // says otherwise.
  EXPECT_EQ(none->redis_down, CountsDown::Open);

  auto from_env = parse({"--port", "1", "--upstream", "http://x", "--redis-failure", "closed"},
                        {{"BRELLIX_REDIS_URL", "redis://:pw@10.0.0.5:6379/2"}});
  ASSERT_TRUE(from_env) << from_env.error().message();
  // A second check, since options may be valid and still hold no Redis; the lines below
  // dereference it.
  ASSERT_TRUE(from_env->redis);
  // The printable form leaves the password out, while the field below keeps it for use: ":pw@" is
  // gone from the text and "pw" is in the password.
  EXPECT_EQ(from_env->redis->text(), "redis://10.0.0.5:6379/2");
  EXPECT_EQ(from_env->redis->password, "pw");
  EXPECT_EQ(from_env->redis_down, CountsDown::Closed);

  auto line_first = parse({"--port", "1", "--upstream", "http://x", "--redis", "unix:///run/redis.sock"},
                          {{"BRELLIX_REDIS_URL", "redis://10.0.0.5:6379"}});
  ASSERT_TRUE(line_first) << line_first.error().message();
  EXPECT_EQ(line_first->redis->socket, "/run/redis.sock");

  // The URL has a password and lacks a port. Comparing the whole message proves that neither the
  // password nor any other part of the URL is in it.
  auto wrong = parse({"--port", "1", "--upstream", "http://x", "--redis", "redis://:hunter2@10.0.0.5"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "--redis: invalid Redis URL: the port is missing; expected "
                                     "redis://[:PASSWORD@]HOST:PORT[/DB] or unix:///PATH");
  // A value with no scheme might be a bare password, so it is not repeated either; the message
  // names the variable it came from.
  auto wrong_env = parse({"--port", "1", "--upstream", "http://x"}, {{"BRELLIX_REDIS_URL", "hunter2"}});
  ASSERT_FALSE(wrong_env);
  EXPECT_EQ(wrong_env.error().message(), "BRELLIX_REDIS_URL: invalid Redis URL: expected "
                                         "redis://[:PASSWORD@]HOST:PORT[/DB] or unix:///PATH");
  // This value holds no secret, so it is quoted back like other wrong values.
  auto mode = parse({"--port", "1", "--upstream", "http://x", "--redis-failure", "shut"});
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().message(), "invalid --redis-failure \"shut\": expected open or closed");
}

// Every option the parser takes is in the help, with its value and its variable.
TEST(Options, HelpListsEveryOption) {
  std::string usage = usage_text();
  // Several pieces run over a line break and include the indentation of the next line, so wrapping
  // the help differently fails here even when the words stay the same.
  const char* lines[] = {
      "  --listen ADDR:PORT   listen on ADDR instead",
      "  --keys-file PATH     callers' keys, one line each: NAME sha256:HEX [admin] [rpm=N] [streams=N]\n"
      "                       [tpm=N] [tokens_day=N] [tokens_month=N]; read again on SIGHUP (env\n"
      "                       BRELLIX_KEYS_FILE)\n",
      "  --public-host NAME   the host name clients use",
      "  --metrics-listen ADDR:PORT\n                       serve GET /metrics",
      "  --drain-seconds SECONDS\n",
      "(default 30 with --listen, 0\n                       with --port)\n",
      "  --port PORT          port on 127.0.0.1; 0 picks a free one (env BRELLIX_PORT)\n",
      "  BRELLIX_API_KEY: the upstream key.",
      "  brellix keys add NAME --keys-file PATH [--admin] [--rpm N] [--streams N]\n"
      "                   [--tpm N] [--tokens-day N] [--tokens-month N]\n"
      "                                        make a key for NAME, print it once, add its line\n",
      "  --redis URL          count requests and tokens a minute and token budgets in Redis, shared by\n"
      "                       every replica: redis://[:PASSWORD@]HOST:PORT[/DB] or unix:///PATH (env\n"
      "                       BRELLIX_REDIS_URL)\n",
      "  --redis-failure open|closed\n",
      "  --max-streams-per-caller N\n",
      "  --allow-empty-keys   start, and reload, with a keys file that names no callers\n",
  };
  for (const char* line : lines) EXPECT_NE(usage.find(line), std::string::npos) << line << "\nin:\n" << usage;
  // The split yields ranges of characters, which are turned into views for size() and printing.
  // They point into the string named above, which therefore has to outlive the loop.
  for (std::string_view line : std::views::split(std::string_view(usage), '\n') | std::views::transform([](auto r) {
                                 return std::string_view(r.begin(), r.end());
                               })) {
    // Counts bytes without the line break, so a line of exactly 100 still passes.
    EXPECT_LE(line.size(), 100u) << line;
  }
}

// A quirk set may be named when the upstream's host does not tell (a proxy, a local gateway); an
// unknown name lists the known ones.
TEST(Options, QuirkSetByName) {
  auto by_host = parse({"--port", "1", "--upstream", "http://x"});
  ASSERT_TRUE(by_host) << by_host.error().message();
  EXPECT_EQ(by_host->quirks, "");
  // The argument and the variable name different known sets, so the result shows that the argument
  // wins.
  auto named = parse({"--port", "1", "--upstream", "http://x", "--quirks", "deepseek"}, {{"BRELLIX_QUIRKS", "groq"}});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->quirks, "deepseek");
  auto from_env = parse({"--port", "1", "--upstream", "http://x"}, {{"BRELLIX_QUIRKS", "groq"}});
  ASSERT_TRUE(from_env) << from_env.error().message();
  EXPECT_EQ(from_env->quirks, "groq");
  // The list is pinned with its order, so adding, removing or moving a set means changing this
  // string.
  const std::string known =
      "generic, deepseek, moonshot, dashscope, mistral, groq, xai, openrouter, zai, cerebras, google, openai";
  // One letter short of a known name: a near match is refused, not corrected.
  auto unknown = parse({"--port", "1", "--upstream", "http://x", "--quirks=deepsek"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown quirk set \"deepsek\" from --quirks; known sets: " + known);
  auto unknown_env = parse({"--port", "1", "--upstream", "http://x"}, {{"BRELLIX_QUIRKS", "nope"}});
  ASSERT_FALSE(unknown_env);
  EXPECT_EQ(unknown_env.error().message(), "unknown quirk set \"nope\" from BRELLIX_QUIRKS; known sets: " + known);
  // Goes through the names the relay itself reports, not the string above, so a new set that the
  // help does not mention fails here.
  for (std::string_view name : quirk_set_names()) EXPECT_NE(usage_text().find(name), std::string::npos) << name;
}

TEST(Options, PrintConfigDefaultsToPort4444) {
  // No port is given in either source. Serving would fail with "missing --port", but printing the
  // configuration falls back to 4444.
  auto options = parse({"--print-config", "--upstream=https://api.moonshot.ai/v1"});
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->mode, Mode::PrintConfig);
  // Compared as a whole, since users paste this text into a configuration file. The port must
  // agree in two places, the start command and base_url, or the client would call a port where the
  // relay does not listen.
  EXPECT_EQ(config_snippet(*options),
            "# Codex provider for the brellix relay in front of \"https://api.moonshot.ai/v1\".\n"
            "# Start the relay with: brellix --port 4444 --upstream \"https://api.moonshot.ai/v1\"\n"
            "model_provider = \"brellix\"\n"
            "\n"
            "[model_providers.brellix]\n"
            "name = \"brellix\"\n"
            "base_url = \"http://127.0.0.1:4444/v1\"\n"
            "wire_api = \"responses\"\n"
            "env_key = \"BRELLIX_API_KEY\"\n");
}

}  // namespace options_test
}  // namespace brellix
