#pragma once

#include "doctor.h"
#include "error.h"

namespace varnel {

/// `varnel models [OPTIONS] [PROFILE]`: the profile is chosen as `doctor` chooses it.
struct ModelsArgs {
  DoctorArgs target;
  bool json = false;
  /// Ask the provider even when the cached list is fresh.
  bool refresh = false;
};

/// Prints the provider's models merged with the built-in table: from the cache when it is fresh,
/// else asked of the relay on the profile's port (started as a launch would start it), and cached.
Result<> run_models(const ModelsArgs& args);

}  // namespace varnel
