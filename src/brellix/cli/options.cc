/*
 * Turns the command line and the environment into one checked Options value, and prints the help
 * and the Codex provider snippet. One table ties each option to the setter that validates and
 * stores its value, and both the parser and the help walk that table. Parsing goes in three steps
 * that must keep their order: the arguments are scanned and their values collected per row, the
 * setters run in table order with the environment filling gaps, then the checks that compare
 * several settings run on the finished result. The setters share a Parsing record, which also
 * remembers how some settings were given. The first failure ends the parse and is returned as the
 * error.
 */
#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host_quirks.h"
#include "keys_command.h"
#include "loopback.h"
#include "redis_counters.h"
#include "routes_file.h"
#include "text.h"
#include "toml_value.h"
#include "url.h"

namespace brellix {

using varnel::debug_quote;
using varnel::fail;
namespace toml_value = varnel::toml_value;

namespace {

// The end pointer must reach the end of the text, so "80x" is refused although from_chars reads 80
// from it. An empty text, a sign or a leading space fails in from_chars itself, and 70000 parses
// but fails the range test.
Result<uint16_t> parse_port(std::string_view text, std::string_view source, bool allow_zero) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535 || (value == 0 && !allow_zero)) {
    return fail("invalid port {} from {}: expected a number from 1 to 65535", debug_quote(text), source);
  }
  return static_cast<uint16_t>(value);
}

// Zero is refused along with malformed and overflowing text. `option` is whatever name the value
// came under, an option or a variable, and appears only in the error.
Result<uint64_t> parse_positive(std::string_view text, std::string_view option) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return fail("invalid {} {}: expected a positive number", option, debug_quote(text));
  }
  return value;
}

// Seconds with an optional fraction, so that tests can ask for a fraction of a second.
Result<std::chrono::milliseconds> parse_seconds(std::string_view text, std::string_view option) {
  // The lower bound is written as !(value >= 0.001) so that NaN, for which every comparison is
  // false, is refused too; infinity fails the upper bound. The bound also keeps the result from
  // being zero: "0.001" gives 1 ms, "2.5" gives 2500 ms, and anything finer than a millisecond is
  // cut off.
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0.001) || value > 1e7) {
    return fail("invalid {} {}: expected a number of seconds", option, debug_quote(text));
  }
  return std::chrono::milliseconds(static_cast<int64_t>(value * 1000));
}

}  // namespace


// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's: "::1" and 8080 give "[::1]:8080".
std::string listen_text(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// What the table's setters fill: the options, and what the checks after them need to know.
struct Parsing {
  Options options;
  // How the port was given, as an error about it would name it: "invalid port \"0\" from --port".
  std::optional<std::string> port_given_as;
  // The ADDR:PORT text as given. Its presence is also how the later checks know that --listen
  // named the listener.
  std::optional<std::string> listen_source;
  // Set by --upstream, its variable or a routes file, so that one check covers all three.
  bool upstream_given = false;
  // Tells an explicit drain of 0 from no setting at all; only the latter is replaced by the
  // --listen default.
  bool drain_given = false;
  // The routes file named, read once all the settings are in: its keys come from the environment.
  std::optional<std::string> routes_file;
};

using Setter = Result<> (*)(Parsing& parsing, std::string_view value, std::string_view source);

// One option: its name on the command line (empty for a setting the environment alone gives), the
// placeholder of its value (empty for a flag), its environment variable, its default as the help
// shows it, its help line, and what it sets. The parser and the help read this table alone.
struct OptionRow {
  std::string_view name;
  std::string_view value;
  std::string_view env;
  // A function, because several defaults are formatted from constants or the list of quirk sets
  // when the help is printed. Null where the help shows no default.
  std::string (*default_text)();
  std::string_view help;
  // Called with the value and the name it came under, the option's or the variable's, for use in
  // errors. A flag's setter gets an empty value.
  Setter set;
};

// The field is a template argument, so each instance is a plain function that fits the Setter
// pointer in the table. A pointer to a RelaySettings member works on Options as well.
template <auto member>
Result<> set_positive(Parsing& parsing, std::string_view text, std::string_view source) {
  auto value = parse_positive(text, source);
  if (!value) return std::unexpected(value.error());
  auto& field = parsing.options.*member;
  field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
  return {};
}

template <auto member>
Result<> set_seconds(Parsing& parsing, std::string_view text, std::string_view source) {
  auto value = parse_seconds(text, source);
  if (!value) return std::unexpected(value.error());
  parsing.options.*member = *value;
  return {};
}

// Copies the text, since a value from the environment lives only until its setter returns. Empty
// text is accepted, and the later checks treat an empty keys file or caller token as not given.
template <auto member>
Result<> set_text(Parsing& parsing, std::string_view text, std::string_view) {
  parsing.options.*member = std::string(text);
  return {};
}

template <Mode mode>
Result<> set_mode(Parsing& parsing, std::string_view, std::string_view) {
  // --print-config does not outrank --help or --version, wherever each comes.
  if (parsing.options.mode == Mode::Serve || mode != Mode::PrintConfig) parsing.options.mode = mode;
  return {};
}

// ADDR:PORT with a numeric IPv4 address or a bracketed IPv6 one; port 0 picks a free port.
Result<std::pair<std::string, uint16_t>> parse_listen(std::string_view text, std::string_view source) {
  auto invalid = [&] {
    return fail("invalid address {} from {}: expected ADDR:PORT, as 0.0.0.0:8080 or [::]:8080", debug_quote(text),
                source);
  };
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon);
  // Without both brackets the host is tried as IPv4 only, so "::1:8080" is refused instead of
  // being split by guesswork.
  bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  // inet_pton reads a null-terminated string, which a view into the middle of the argument is not.
  std::string host_text(host);
  in_addr v4{};
  in6_addr v6{};
  bool numeric = bracketed ? inet_pton(AF_INET6, host_text.c_str(), &v6) == 1
                           : inet_pton(AF_INET, host_text.c_str(), &v4) == 1;
  if (!numeric) return invalid();
  auto port = parse_port(text.substr(colon + 1), source, true);
  if (!port) return std::unexpected(port.error());
  return std::pair{host_text, *port};
}

// Port 0 passes here because a serving relay may pick a free port. The error text is prepared all
// the same: whether 0 is acceptable depends on the mode, which is checked after all the settings
// are in.
Result<> set_port(Parsing& parsing, std::string_view text, std::string_view source) {
  auto port = parse_port(text, source, true);
  if (!port) return std::unexpected(port.error());
  parsing.options.port = *port;
  parsing.port_given_as = fmt::format("invalid port {} from {}", debug_quote(text), source);
  return {};
}

Result<> set_listen(Parsing& parsing, std::string_view text, std::string_view source) {
  auto address = parse_listen(text, source);
  if (!address) return std::unexpected(address.error());
  std::tie(parsing.options.listen_host, parsing.options.port) = *address;
  parsing.listen_source = std::string(text);
  return {};
}

Result<> set_metrics_listen(Parsing& parsing, std::string_view text, std::string_view source) {
  auto address = parse_listen(text, source);
  if (!address) return std::unexpected(address.error());
  std::tie(parsing.options.metrics_host, parsing.options.metrics_port) = *address;
  return {};
}

// Appends where the other setters replace, which is what makes the option repeatable. Host names
// are refused; only numeric addresses are kept.
Result<> set_trusted_proxy(Parsing& parsing, std::string_view text, std::string_view source) {
  std::string address(varnel::unbracketed(text));
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) != 1 && inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return fail("invalid address {} from {}: expected a numeric IPv4 or IPv6 address", debug_quote(text), source);
  }
  parsing.options.trusted_proxies.push_back(std::move(address));
  return {};
}

Result<> set_upstream(Parsing& parsing, std::string_view text, std::string_view) {
  auto upstream = normalize_upstream(text);
  if (!upstream) return std::unexpected(upstream.error());
  parsing.options.upstream = std::move(*upstream);
  parsing.upstream_given = true;
  return {};
}

// Only notes the path, so a clash with --upstream is reported before the file is opened.
Result<> set_routes(Parsing& parsing, std::string_view text, std::string_view) {
  parsing.routes_file = std::string(text);
  return {};
}

// Takes whole milliseconds, unlike the options in seconds: "2.5" is refused because ".5" is left
// unread.
Result<> set_keepalive(Parsing& parsing, std::string_view text, std::string_view source) {
  auto value = parse_positive(text, source);
  if (!value) return std::unexpected(value.error());
  parsing.options.keepalive = std::chrono::milliseconds(*value);
  return {};
}

// Only the exact text "0" means no drain; "0.0" goes to parse_seconds and is refused as too small.
Result<> set_drain(Parsing& parsing, std::string_view text, std::string_view source) {
  // Zero is a choice here: stop at once, as a relay on --port does.
  if (text == "0") {
    parsing.options.drain = std::chrono::milliseconds(0);
  } else {
    auto value = parse_seconds(text, source);
    if (!value) return std::unexpected(value.error());
    parsing.options.drain = *value;
  }
  parsing.drain_given = true;
  return {};
}

// An empty name passes, so a variable set to nothing is no error. The name is stored rather than
// the set it was looked up as.
Result<> set_quirks(Parsing& parsing, std::string_view text, std::string_view source) {
  if (!text.empty() && !quirks_named(text)) {
    return fail("unknown quirk set {} from {}; known sets: {}", debug_quote(text), source,
                fmt::join(quirk_set_names(), ", "));
  }
  parsing.options.quirks = std::string(text);
  return {};
}

Result<> set_redis(Parsing& parsing, std::string_view text, std::string_view source) {
  auto address = parse_redis_url(text);
  // The URL is not repeated: it may hold a password.
  if (!address) return fail("{}: {}", source, address.error().message());
  parsing.options.redis = std::move(*address);
  return {};
}

Result<> set_redis_failure(Parsing& parsing, std::string_view text, std::string_view source) {
  if (text == "open") {
    parsing.options.redis_down = CountsDown::Open;
  } else if (text == "closed") {
    parsing.options.redis_down = CountsDown::Closed;
  } else {
    return fail("invalid {} {}: expected open or closed", source, debug_quote(text));
  }
  return {};
}

// The g format drops needless zeros: 15000 ms shows as "15" and 2500 ms as "2.5".
std::string seconds_default(std::chrono::milliseconds value) { return fmt::format("{:g}", value.count() / 1000.0); }

// Shows the exact bytes and the whole MiB in them, rounded down: 10485760 gives "10485760, 10
// MiB".
std::string mib_default(uint64_t bytes) { return fmt::format("{}, {} MiB", bytes, bytes / (1024 * 1024)); }

// Applies only to a relay on --listen that was given no --drain-seconds. The help prints the same
// constant, so the two cannot drift apart.
constexpr auto default_drain = std::chrono::seconds(30);

// clang-format off
const OptionRow option_table[] = {
  {"--help", "", "", nullptr, "print this help", set_mode<Mode::Help>},
  {"--version", "", "", nullptr, "print the version", set_mode<Mode::Version>},
  {"--print-config", "", "", nullptr, "print a Codex config.toml provider for the relay and exit",
   set_mode<Mode::PrintConfig>},
  {"--port", "PORT", "BRELLIX_PORT", nullptr, "port on 127.0.0.1; 0 picks a free one", set_port},
  {"--listen", "ADDR:PORT", "", nullptr,
   "listen on ADDR instead: IPv4, or IPv6 in brackets; beyond loopback it needs --keys-file", set_listen},
  {"--upstream", "URL", "BRELLIX_UPSTREAM", nullptr,
   "base URL of the upstream API, e.g. https://api.deepseek.com/v1; requests go to URL/chat/completions",
   set_upstream},
  {"--routes", "FILE", "", nullptr,
   "several upstreams instead, in a TOML file of [[upstream]] tables: the first the primary, the others "
   "where a failing request moves; needs BRELLIX_CALLER_TOKEN or --keys-file",
   set_routes},
  {"--keys-file", "PATH", "BRELLIX_KEYS_FILE", nullptr,
   "callers' keys, one line each: NAME sha256:HEX [admin] [rpm=N] [streams=N] [tpm=N] [tokens_day=N] "
   "[tokens_month=N]; read again on SIGHUP",
   set_text<&RelaySettings::keys_file>},
  {"--allow-empty-keys", "", "", nullptr, "start, and reload, with a keys file that names no callers",
   [](Parsing& parsing, std::string_view, std::string_view) -> Result<> {
     parsing.options.allow_empty_keys = true;
     return {};
   }},
  {"--public-host", "NAME", "", nullptr, "the host name clients use, checked against their Host header",
   set_text<&RelaySettings::public_host>},
  {"--trusted-proxy", "ADDR", "", nullptr,
   "a proxy in front of the relay (repeatable): its X-Forwarded-For names the client in the log", set_trusted_proxy},
  {"--metrics-listen", "ADDR:PORT", "", nullptr, "serve GET /metrics (Prometheus) on a listener of its own",
   set_metrics_listen},
  {"--redis", "URL", "BRELLIX_REDIS_URL", nullptr,
   "count requests and tokens a minute and token budgets in Redis, shared by every replica: "
   "redis://[:PASSWORD@]HOST:PORT[/DB] or unix:///PATH",
   set_redis},
  {"--redis-failure", "open|closed", "", [] { return std::string("open"); },
   "while Redis does not answer: serve uncounted (open), or refuse callers with limits with 503 (closed)",
   set_redis_failure},
  {"--drain-seconds", "SECONDS", "", [] { return fmt::format("{} with --listen, 0 with --port", default_drain.count()); },
   "after SIGTERM, how long open streams may finish", set_drain},
  {"--keepalive-ms", "MS", "", [] { return fmt::format("{}", relay_defaults::keepalive.count()); },
   "longest silence towards Codex while the upstream is quiet", set_keepalive},
  {"--upstream-idle-timeout", "SECONDS", "", [] { return seconds_default(relay_defaults::upstream_idle); },
   "fail a response whose upstream sends nothing for this long", set_seconds<&RelaySettings::upstream_idle>},
  {"--header-timeout", "SECONDS", "", [] { return seconds_default(relay_defaults::header_timeout); },
   "time a client has to send a request's whole head", set_seconds<&RelaySettings::header_timeout>},
  {"--max-body-bytes", "N", "", [] { return mib_default(relay_defaults::max_body_bytes); },
   "largest request body accepted", set_positive<&RelaySettings::max_body_bytes>},
  {"--max-streams", "N", "", [] { return fmt::format("{}", relay_defaults::max_streams); },
   "streams open at once; more are answered 503", set_positive<&RelaySettings::max_streams>},
  {"--max-streams-per-caller", "N", "", [] { return std::string("a quarter of --max-streams"); },
   "streams one caller of the keys file may have open at once; more are answered 429",
   set_positive<&RelaySettings::max_streams_per_caller>},
  {"--max-connections", "N", "", [] { return fmt::format("{}", relay_defaults::max_connections); },
   "connections open at once", set_positive<&RelaySettings::max_connections>},
  // The launcher names the record files through the environment, so that its command line stays
  // the one every relay version takes.
  {"--log-file", "PATH", "BRELLIX_LOG_FILE", nullptr, "append the log to PATH instead of standard output",
   set_text<&RelaySettings::log_file>},
  {"--usage-file", "PATH", "BRELLIX_USAGE_FILE", nullptr, "append one JSON line per model request to PATH",
   set_text<&RelaySettings::usage_file>},
  {"--rotate-bytes", "N", "BRELLIX_ROTATE_BYTES",
   [] { return fmt::format("{}; up to PATH.{} kept", mib_default(relay_defaults::rotate_bytes), relay_defaults::kept_rotations); },
   "past N bytes those files move to PATH.1 and start anew", set_positive<&RelaySettings::rotate_bytes>},
  {"--quirks", "NAME", "BRELLIX_QUIRKS", [] { return fmt::format("the upstream's host's; one of {}", fmt::join(quirk_set_names(), ", ")); },
   "the host dialect to speak instead of the one the upstream's host picks", set_quirks},
  // Only the relay's own variable: OPENAI_API_KEY is often the user's OpenAI key, which must
  // neither be demanded from callers nor sent to another provider's host.
  {"", "", "BRELLIX_API_KEY", nullptr,
   "the upstream key. When set (and without --keys-file), callers must send it as their bearer "
   "token; when unset, the caller's bearer token is forwarded upstream.",
   set_text<&RelaySettings::api_key>},
  {"", "", "BRELLIX_CALLER_TOKEN", nullptr,
   "the bearer token callers must send instead, for an upstream that wants no key (or is sent "
   "BRELLIX_API_KEY); it is never forwarded upstream.",
   set_text<&RelaySettings::caller_token>},
};
// clang-format on

const OptionRow* find_option(std::string_view name) {
  // Rows without a name are skipped, or an empty argument would match the settings that come from
  // the environment alone.
  for (const OptionRow& row : option_table) {
    if (!row.name.empty() && row.name == name) return &row;
  }
  // The short forms have no rows of their own and so do not appear in the help's option list.
  if (name == "-h") return find_option("--help");
  if (name == "-V") return find_option("--version");
  return nullptr;
}

}  // namespace

// Needs `args` to stay alive for the whole call, since the values collected from it are views. The
// setters copy what they keep, so the returned Options does not depend on it.
Result<Options> parse_options(std::span<const std::string_view> args, const EnvLookup& env) {
  constexpr size_t rows = std::size(option_table);
  // Every value each option was given, in order: a repeatable option keeps them all, and any other
  // ends with its last.
  std::array<std::vector<std::string_view>, rows> given;
  Parsing parsing;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const OptionRow* row = find_option(name);
    if (row == nullptr) {
      if (arg.starts_with('-')) return fail("unknown option {}", debug_quote(arg));
      return fail("unexpected argument {}", debug_quote(arg));
    }
    // An empty placeholder marks a flag. Flags act during this scan, before any setting that takes
    // a value, and none of their setters can fail, so the result is dropped.
    if (row->value.empty()) {
      (void)row->set(parsing, "", row->name);
      // Help and version answer at once, whatever else the line says.
      if (parsing.options.mode == Mode::Help || parsing.options.mode == Mode::Version) {
        // A fresh Options carries just the mode. What was gathered so far is discarded and no
        // later check runs, so the help needs neither a port nor an upstream.
        return Options{{}, parsing.options.mode};
      }
      continue;
    }
    if (inline_value) {
      // The row's offset in the table is its index in `given`. The value is only stored here; it
      // is validated when the table is walked.
      given[row - option_table].push_back(*inline_value);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like and steps over it: in "--port --help" the
      // text "--help" becomes the port, which parse_port then refuses.
      given[row - option_table].push_back(args[++i]);
    } else {
      return fail("option {} needs a value", name);
    }
  }

  // Each setting in the table's order: the command line's value, else the environment's.
  for (size_t r = 0; r < rows; ++r) {
    const OptionRow& row = option_table[r];
    if (!given[r].empty()) {
      // Every value goes through the setter, even one that a later value replaces, so "--port x
      // --port 80" fails on "x".
      for (std::string_view value : given[r]) {
        if (auto set = row.set(parsing, value, row.name); !set) return std::unexpected(set.error());
      }
    } else if (!row.env.empty()) {
      // The variable is looked up only when the command line gave nothing, so a malformed one does
      // no harm once the option overrides it.
      if (std::optional<std::string> value = env(row.env)) {
        if (auto set = row.set(parsing, *value, row.env); !set) return std::unexpected(set.error());
      }
    }
  }

  Options& options = parsing.options;
  // Printing a snippet opens no listener, so a missing port gets a default and the rule about
  // addresses beyond loopback is waived. An upstream is still required.
  bool print_config = options.mode == Mode::PrintConfig;
  // Looks at the command line alone. A port from BRELLIX_PORT is no conflict, since set_listen has
  // already replaced it.
  if (parsing.listen_source && !given[find_option("--port") - option_table].empty()) {
    return fail("--listen and --port both name the listener; give one");
  }
  if (!parsing.port_given_as && !parsing.listen_source) {
    if (!print_config) return fail("missing --port (or BRELLIX_PORT)");
    options.port = default_print_port;
  }
  // The snippet needs a fixed address for clients, and port 0 gets its number only when a relay
  // binds. The fallback text covers a zero that came from --listen.
  if (print_config && options.port == 0) {
    return fail("{}: expected a number from 1 to 65535", parsing.port_given_as.value_or("invalid port"));
  }
  if (parsing.routes_file) {
    // As with the port, only an explicit --upstream conflicts. A value from BRELLIX_UPSTREAM is
    // overwritten below.
    if (!given[find_option("--upstream") - option_table].empty()) {
      return fail("--routes and --upstream both name the upstream; give one");
    }
    auto routes = read_routes(*parsing.routes_file, env);
    if (!routes) return std::unexpected(routes.error());
    if (options.keys_file.empty() && options.caller_token.empty()) {
      return fail("a relay with --routes needs BRELLIX_CALLER_TOKEN or --keys-file to say who may call: each of its "
                  "upstreams has a key of its own, and no caller's key is sent on");
    }
    options.routes = std::move(routes->upstreams);
    options.long_context_at = routes->long_context_at;
    // The first upstream stands in wherever a single URL is wanted, such as the printed snippet.
    // front() relies on read_routes returning at least one upstream when it succeeds.
    options.upstream = options.routes.front().url;
    // Each upstream's key comes from its own variable; the relay's key has no part here.
    options.api_key.clear();
    // A quirk set chosen for a single upstream is dropped as well, though an unknown name has
    // already failed in set_quirks.
    options.quirks.clear();
    parsing.upstream_given = true;
  }
  if (!parsing.upstream_given) return fail("missing --upstream (or BRELLIX_UPSTREAM)");
  // gate() depends on the finished settings, so this has to follow the routes block, which clears
  // the relay's key. Reading listen_source in the error relies on the default host being a
  // loopback one: set_listen is what changes the host, and it fills both.
  if (!varnel::is_loopback_host(options.listen_host) && options.gate() != Gate::Keys && !print_config) {
    return fail("--listen {} is reachable from other machines; give --keys-file PATH so that each caller "
                "needs a key of their own",
                *parsing.listen_source);
  }
  if (!options.keys_file.empty() && !options.caller_token.empty()) {
    return fail("BRELLIX_CALLER_TOKEN and --keys-file both say who may call; give one");
  }
  // A relay on --port is the launcher's, which expects a stop to be prompt; a relay on --listen
  // serves behind a load balancer, where a stop must not cut the streams it carries.
  if (!parsing.drain_given && parsing.listen_source) options.drain = default_drain;
  // `options` is a reference into the local Parsing, so without the explicit move the return would
  // copy it.
  return std::move(options);
}

namespace {

// `text` in lines of at most `width` columns, each after `indent` spaces but the first, which
// continues a line already begun.
std::string wrapped(std::string_view text, size_t indent, size_t width) {
  // With indent 2 and width 8, "aa bb cc" becomes "aa bb", a line break, two spaces and "cc": "bb"
  // ends at column 7, while "cc" would end at 10.
  std::string out;
  // Starts at the indent because the caller has already filled that many columns of the first
  // line.
  size_t column = indent;
  while (!text.empty()) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // The 1 is the space before the word. A line holding nothing yet is never broken, so a word
    // wider than the line runs past the width instead of leaving an empty line before it.
    if (column > indent && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

}  // namespace

std::string usage_text() {
  // Two leading spaces plus the 21 columns that the formats below pad to; a change here must be
  // matched in them.
  constexpr size_t help_column = 23;
  constexpr size_t width = 100;
  std::string options;
  std::string environment;
  for (const OptionRow& row : option_table) {
    std::string notes;
    // A variable is noted only beside an option. A row without a name is listed under its variable
    // already.
    if (!row.env.empty() && !row.name.empty()) notes = fmt::format("env {}", row.env);
    if (row.default_text != nullptr) notes += fmt::format("{}default {}", notes.empty() ? "" : "; ", row.default_text());
    std::string help = notes.empty() ? std::string(row.help) : fmt::format("{} ({})", row.help, notes);
    if (row.name.empty()) {
      environment += fmt::format("  {}\n", wrapped(fmt::format("{}: {}", row.env, help), 2, width));
      continue;
    }
    std::string left = row.value.empty() ? std::string(row.name) : fmt::format("{} {}", row.name, row.value);
    // At most 19 characters leave two spaces before the help text. "--port PORT" fits, while
    // "--upstream-idle-timeout SECONDS" has 31 and gets a line to itself, its help starting on the
    // next.
    if (left.size() <= help_column - 4) {
      options += fmt::format("  {:<21}{}\n", left, wrapped(help, help_column, width));
    } else {
      options += fmt::format("  {}\n  {:<21}{}\n", left, "", wrapped(help, help_column, width));
    }
  }
  // The three bare placeholders are filled by position: the keys command's lines, the options,
  // then the environment.
  return fmt::format(
      "brellix: relays the Codex CLI's Responses API to a Chat Completions upstream\n"
      "\n"
      "Usage:\n"
      "  brellix --port PORT --upstream URL    serve http://127.0.0.1:PORT/v1/responses\n"
      "  brellix --listen ADDR:PORT --keys-file PATH --upstream URL\n"
      "                                        serve a team, each caller with a key of their own\n"
      "  brellix --print-config --upstream URL [--port PORT]\n"
      "                                        print a Codex config.toml provider for the relay\n"
      "{}"
      "  brellix --help | --version\n"
      "\n"
      "Options:\n"
      "{}"
      "\n"
      "Environment:\n"
      "{}",
      keys_usage_lines(), options, environment);
}

// Reads only the port and the upstream. The address is the loopback one even when --listen named
// another, and parse_options has made sure that the port is not 0.
std::string config_snippet(const Options& options) {
  std::string base_url = fmt::format("http://127.0.0.1:{}/v1", options.port);
  // Named arguments let the upstream and the port be used more than once. The URLs go through
  // toml_value::string, which supplies the quotes the template leaves out around them.
  return fmt::format(
      "# Codex provider for the brellix relay in front of {upstream}.\n"
      "# Start the relay with: brellix --port {port} --upstream {upstream}\n"
      "model_provider = \"brellix\"\n"
      "\n"
      "[model_providers.brellix]\n"
      "name = \"brellix\"\n"
      "base_url = {base_url}\n"
      "wire_api = \"responses\"\n"
      "env_key = \"BRELLIX_API_KEY\"\n",
      fmt::arg("upstream", toml_value::string(options.upstream)), fmt::arg("port", options.port),
      fmt::arg("base_url", toml_value::string(base_url)));
}

}  // namespace brellix
