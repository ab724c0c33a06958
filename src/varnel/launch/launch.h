#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "error.h"
#include "launch_plan.h"
#include "provider.h"

namespace varnel {

/// Plans and carries out a launch for a resolved provider; ends the process with Codex's status when
/// it fails. `profile` is the saved profile launched, if any, which the guidance of a refusal names.
Result<> launch(ProviderProfile provider, LaunchOptions options, const std::optional<std::string>& profile = {});

/// Carries out a plan: the relay, the catalog, then Codex, or for a print-only plan its command.
Result<> carry_out(LaunchPlan plan);

/// A progress line of a launch on standard error. A terminal that went away must not stop the launch
/// it reports on, so write errors are ignored; standard output goes first to keep both streams in order.
template <class... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
  std::fflush(stdout);
  std::fputs(fmt::format(format, std::forward<Args>(args)...).c_str(), stderr);
}

}  // namespace varnel
