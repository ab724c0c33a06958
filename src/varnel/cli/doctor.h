#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "settings.h"
#include "launch_plan.h"
#include "provider.h"

namespace varnel {

/// The settings `varnel doctor` takes from its command line; absent ones come from elsewhere.
using DoctorSettings = SettingValues;

/// `varnel doctor [OPTIONS] [PROFILE]`.
struct DoctorArgs {
  std::optional<std::string> profile;
  /// Only what was typed: it overrides a profile's values.
  DoctorSettings typed;
  /// What `run` would take: the command line, then the VARNEL_ variables, then the defaults.
  DoctorSettings run_like;
};

/// What a `DoctorArgs` names, planned the way a launch would plan it: a profile, the options, else
/// the default profile. `varnel models` asks about the same thing.
Result<LaunchPlan> resolve_target(const DoctorArgs& args);

/// Runs the checks of the doctor's table (`doctor_checks` in doctor.cc, where each is one row), in
/// order, printing one line each on standard output. Fails when any check failed.
Result<> run_doctor(const DoctorArgs& args);

/// "Codex, the API key, … and the upstream": what the checks look at, in their order.
std::string doctor_checks_summary();

}  // namespace varnel
