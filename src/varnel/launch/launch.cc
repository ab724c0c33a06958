#include "launch.h"

#include <chrono>
#include <cstdlib>

#include <fmt/chrono.h>

#include "catalog.h"
#include "files.h"
#include "model_fetch.h"
#include "relay.h"
#include "routed_usage.h"
#include "state_dir.h"
#include "shell.h"
#include "text.h"

namespace varnel {

Result<> launch(ProviderProfile provider, LaunchOptions options, const std::optional<std::string>& profile) {
  if (options.no_sandbox && options.ask) note("note: --ask ignored because --no-sandbox bypasses approvals too\n");
  auto plan = plan_launch(std::move(provider), std::move(options), profile);
  if (!plan) return propagate(plan);
  return carry_out(std::move(*plan));
}

namespace {

// The line that says which requests of this session another upstream answered, read from the
// relay's usage records; none when every one stayed with the launched provider. A file that cannot
// be read tells nothing, which is no reason to fail a session that already ran.
std::optional<std::string> session_fallback_line(const LaunchPlan& plan, std::string_view since) {
  auto path = usage_file(plan.port);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  return fallback_summary(routed_records_since(*text, since), plan.routes.front().name);
}

}  // namespace

Result<> carry_out(LaunchPlan plan) {
  // Records are stamped to the millisecond, UTC, and so is this: a record of a session that ended a
  // moment ago on this port is not this one's.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  const std::string started = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}", second, (now - second).count());
  for (const auto& line : plan.notes) note("{}\n", line);

  // Started before the relay, so that the Codex queries run while the relay comes up.
  NoDaemonProbe no_daemon = NoDaemonProbe::start(plan.codex_bin);
  std::optional<CatalogJob> catalog_job;
  if (!plan.catalog.empty()) catalog_job.emplace(CatalogJob::start(plan.codex_bin, plan.provider.name, plan.port, plan.catalog));

  switch (plan.route) {
    case RelayRoute::Remote: note("relay     remote {}\n", *plan.relay_url); break;
    case RelayRoute::Local: {
      auto state = ensure_relay(
          RelayRequest{plan.relay_bin, plan.provider, plan.port, plan.caller_token, plan.routes, plan.long_context_at});
      if (!state) return propagate(state);
      if (auto replaced = state->replacement_note()) note("relay     {}\n", *replaced);
      note("relay     {}\n", state->display());
      break;
    }
    case RelayRoute::Expected: note("relay     not started (--no-start-relay); expecting port {}\n", plan.port); break;
    case RelayRoute::None: note("relay     not needed for provider={}\n", plan.provider.name); break;
  }

  std::optional<std::string> catalog;
  if (catalog_job) {
    auto written = catalog_job->finish();
    if (!written) {
      note("model catalog unavailable: {}\n", written.error().message());
    } else {
      catalog = written->string();
    }
  }

  auto codex = find_codex(plan.codex_bin);
  if (!codex) return propagate(codex);
  CodexCommand command = codex_command(plan, std::move(*codex), no_daemon.finish(), catalog);

  std::string line = shell_join(command.argv);
  if (plan.print_only) {
    fmt::print("{}\n", line);
    return {};
  }
  note("launching: {}\n", terminal_text(line));
  std::fflush(stdout);
  // The refresh starts with Codex, so that the next launch has the provider's list.
  if (plan.starts_relay()) {
    start_background_refresh(plan.provider, plan.port, plan.relay_bearer(),
                             plan.routes.empty() ? std::string_view() : plan.routes.front().name);
  }
  auto status = exec_codex(std::move(command));
  if (!status) return propagate(status);
  if (plan.starts_relay() && !plan.routes.empty()) {
    if (auto moved = session_fallback_line(plan, started)) note("{}\n", *moved);
  }
  if (status->success()) return {};
  std::fflush(stdout);
  std::exit(status->code().value_or(1) & 0xff);
}

}  // namespace varnel
