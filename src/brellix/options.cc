#include "options.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host_quirks.h"
#include "text.h"
#include "toml_value.h"
#include "url.h"

namespace brellix {

using varnel::debug_quote;
using varnel::fail;
namespace toml_value = varnel::toml_value;

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

namespace {

Result<uint16_t> parse_port(std::string_view text, std::string_view source, bool allow_zero) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535 || (value == 0 && !allow_zero)) {
    return fail("invalid port {} from {}: expected a number from 1 to 65535", debug_quote(text), source);
  }
  return static_cast<uint16_t>(value);
}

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
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0.001) || value > 1e7) {
    return fail("invalid {} {}: expected a number of seconds", option, debug_quote(text));
  }
  return std::chrono::milliseconds(static_cast<int64_t>(value * 1000));
}

}  // namespace

Result<std::string> normalize_upstream(std::string_view url) {
  auto base = http_base_url(url);
  std::string_view text = without_trailing_slashes(url);
  if (!base && base.error().kind == UrlFault::NotHttp) {
    return fail("upstream URL {} must start with http:// or https://", debug_quote(text));
  }
  // Before libcurl's own complaint: white space is the likely fault of a URL that does not parse.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return fail("upstream URL {} must not contain white space", debug_quote(text));
  }
  if (!base) return fail("upstream URL {} is not a valid URL: {}", debug_quote(text), base.error().detail);
  return std::move(*base);
}

Result<Options> parse_options(std::span<const std::string_view> args, const EnvLookup& env) {
  bool print_config = false;
  std::optional<std::string_view> port_arg;
  std::optional<std::string_view> upstream_arg;
  std::optional<std::string_view> keepalive_arg;
  std::optional<std::string_view> upstream_idle_arg;
  std::optional<std::string_view> header_timeout_arg;
  std::optional<std::string_view> max_body_arg;
  std::optional<std::string_view> max_streams_arg;
  std::optional<std::string_view> max_connections_arg;
  std::optional<std::string_view> log_file_arg;
  std::optional<std::string_view> usage_file_arg;
  std::optional<std::string_view> rotate_bytes_arg;
  std::optional<std::string_view> quirks_arg;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return Options{{}, Mode::Help};
    if (arg == "--version" || arg == "-V") return Options{{}, Mode::Version};
    if (arg == "--print-config") {
      print_config = true;
      continue;
    }
    std::optional<std::string_view>* target = nullptr;
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--port") target = &port_arg;
    if (name == "--upstream") target = &upstream_arg;
    if (name == "--keepalive-ms") target = &keepalive_arg;
    if (name == "--upstream-idle-timeout") target = &upstream_idle_arg;
    if (name == "--header-timeout") target = &header_timeout_arg;
    if (name == "--max-body-bytes") target = &max_body_arg;
    if (name == "--max-streams") target = &max_streams_arg;
    if (name == "--max-connections") target = &max_connections_arg;
    if (name == "--log-file") target = &log_file_arg;
    if (name == "--usage-file") target = &usage_file_arg;
    if (name == "--rotate-bytes") target = &rotate_bytes_arg;
    if (name == "--quirks") target = &quirks_arg;
    if (target == nullptr) {
      if (arg.starts_with('-')) return fail("unknown option {}", debug_quote(arg));
      return fail("unexpected argument {}", debug_quote(arg));
    }
    if (inline_value) {
      *target = *inline_value;
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return fail("option {} needs a value", name);
    }
  }

  std::optional<std::string> port_env = env("BRELLIX_PORT");
  uint16_t port = default_print_port;
  if (port_arg || port_env) {
    auto parsed = port_arg ? parse_port(*port_arg, "--port", !print_config)
                           : parse_port(*port_env, "BRELLIX_PORT", !print_config);
    if (!parsed) return std::unexpected(parsed.error());
    port = *parsed;
  } else if (!print_config) {
    return fail("missing --port (or BRELLIX_PORT)");
  }

  std::optional<std::string> upstream_env = env("BRELLIX_UPSTREAM");
  if (!upstream_arg && !upstream_env) return fail("missing --upstream (or BRELLIX_UPSTREAM)");
  auto upstream = normalize_upstream(upstream_arg ? *upstream_arg : std::string_view(*upstream_env));
  if (!upstream) return std::unexpected(upstream.error());

  // Each optional setting: the parsed value when given, else the default.
  auto positive = [](std::optional<std::string_view> arg, std::string_view option, uint64_t fallback) -> Result<uint64_t> {
    return arg ? parse_positive(*arg, option) : Result<uint64_t>(fallback);
  };
  auto seconds = [](std::optional<std::string_view> arg, std::string_view option,
                    std::chrono::milliseconds fallback) -> Result<std::chrono::milliseconds> {
    return arg ? parse_seconds(*arg, option) : Result<std::chrono::milliseconds>(fallback);
  };
  auto keepalive = positive(keepalive_arg, "--keepalive-ms", relay_defaults::keepalive.count());
  if (!keepalive) return std::unexpected(keepalive.error());
  auto upstream_idle = seconds(upstream_idle_arg, "--upstream-idle-timeout", relay_defaults::upstream_idle);
  if (!upstream_idle) return std::unexpected(upstream_idle.error());
  auto header_timeout = seconds(header_timeout_arg, "--header-timeout", relay_defaults::header_timeout);
  if (!header_timeout) return std::unexpected(header_timeout.error());
  auto max_body = positive(max_body_arg, "--max-body-bytes", relay_defaults::max_body_bytes);
  if (!max_body) return std::unexpected(max_body.error());
  auto max_streams = positive(max_streams_arg, "--max-streams", relay_defaults::max_streams);
  if (!max_streams) return std::unexpected(max_streams.error());
  auto max_connections = positive(max_connections_arg, "--max-connections", relay_defaults::max_connections);
  if (!max_connections) return std::unexpected(max_connections.error());

  // The launcher names the record files through the environment, so that its command line stays
  // the one every relay version takes.
  auto from_env = [&](std::optional<std::string_view> arg, std::string_view variable) -> std::optional<std::string> {
    if (arg) return std::string(*arg);
    return env(variable);
  };
  std::optional<std::string> rotate_text = from_env(rotate_bytes_arg, "BRELLIX_ROTATE_BYTES");
  auto rotate_bytes = positive(rotate_text, "--rotate-bytes", relay_defaults::rotate_bytes);
  if (!rotate_bytes) return std::unexpected(rotate_bytes.error());

  std::string quirks = from_env(quirks_arg, "BRELLIX_QUIRKS").value_or("");
  if (!quirks.empty() && !quirks_named(quirks)) {
    return fail("unknown quirk set {} from {}; known sets: {}", debug_quote(quirks),
                quirks_arg ? "--quirks" : "BRELLIX_QUIRKS", fmt::join(quirk_set_names(), ", "));
  }

  return Options{
      RelaySettings{
          .port = port,
          .upstream = std::move(*upstream),
          // Only the relay's own variable: OPENAI_API_KEY is often the user's OpenAI key, which must
          // neither be demanded from callers nor sent to another provider's host.
          .api_key = env("BRELLIX_API_KEY").value_or(""),
          .keepalive = std::chrono::milliseconds(*keepalive),
          .upstream_idle = *upstream_idle,
          .header_timeout = *header_timeout,
          .max_body_bytes = *max_body,
          .max_streams = static_cast<size_t>(*max_streams),
          .max_connections = static_cast<size_t>(*max_connections),
          .caller_token = env("BRELLIX_CALLER_TOKEN").value_or(""),
          .log_file = from_env(log_file_arg, "BRELLIX_LOG_FILE").value_or(""),
          .usage_file = from_env(usage_file_arg, "BRELLIX_USAGE_FILE").value_or(""),
          .rotate_bytes = *rotate_bytes,
          .quirks = std::move(quirks),
      },
      print_config ? Mode::PrintConfig : Mode::Serve,
  };
}

std::string usage_text() {
  using namespace relay_defaults;
  return fmt::format(
      "brellix: relays the Codex CLI's Responses API to a Chat Completions upstream\n"
      "\n"
      "Usage:\n"
      "  brellix --port PORT --upstream URL    serve http://127.0.0.1:PORT/v1/responses\n"
      "  brellix --print-config --upstream URL [--port PORT]\n"
      "                                        print a Codex config.toml provider for the relay\n"
      "  brellix --help | --version\n"
      "\n"
      "Options:\n"
      "  --port PORT          port on 127.0.0.1 (env BRELLIX_PORT; 0 picks a free one)\n"
      "  --upstream URL       base URL of the upstream API, e.g. https://api.deepseek.com/v1\n"
      "                       (env BRELLIX_UPSTREAM); requests go to URL/chat/completions\n"
      "  --keepalive-ms MS    longest silence towards Codex while the upstream is quiet (default {})\n"
      "  --upstream-idle-timeout SECONDS\n"
      "                       fail a response whose upstream sends nothing for this long (default {:g})\n"
      "  --header-timeout SECONDS\n"
      "                       time a client has to send a request's whole head (default {:g})\n"
      "  --max-body-bytes N   largest request body accepted (default {}, {} MiB)\n"
      "  --max-streams N      streams open at once; more are answered 503 (default {})\n"
      "  --max-connections N  connections open at once (default {})\n"
      "  --log-file PATH      append the log to PATH instead of standard output (env BRELLIX_LOG_FILE)\n"
      "  --usage-file PATH    append one JSON line per model request to PATH (env BRELLIX_USAGE_FILE)\n"
      "  --rotate-bytes N     past N bytes those files move to PATH.1 (up to PATH.{}) and start anew\n"
      "                       (env BRELLIX_ROTATE_BYTES; default {}, {} MiB)\n"
      "  --quirks NAME        the host dialect to speak instead of the one the upstream's host picks:\n"
      "                       {} (env BRELLIX_QUIRKS)\n"
      "\n"
      "Environment:\n"
      "  BRELLIX_API_KEY: the upstream key. When set, callers must send it as their bearer token;\n"
      "  when unset, the caller's bearer token is forwarded upstream.\n"
      "  BRELLIX_CALLER_TOKEN: the bearer token callers must send instead, for an upstream that wants\n"
      "  no key (or is sent BRELLIX_API_KEY); it is never forwarded upstream.\n",
      keepalive.count(), upstream_idle.count() / 1000.0, header_timeout.count() / 1000.0, max_body_bytes,
      max_body_bytes / (1024 * 1024), max_streams, max_connections, kept_rotations, rotate_bytes,
      rotate_bytes / (1024 * 1024), fmt::join(quirk_set_names(), ", "));
}

std::string config_snippet(const Options& options) {
  std::string base_url = fmt::format("http://127.0.0.1:{}/v1", options.port);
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
