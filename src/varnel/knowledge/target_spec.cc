/*
 * Converts between "NAME" or "NAME:MODEL" and a struct whose model is absent when no colon was
 * given.
 */
#include "target_spec.h"

#include "text.h"

namespace varnel {

Result<TargetSpec> parse_target_spec(std::string_view text) {
  size_t colon = text.find(':');
  // With no colon, npos as the length takes everything as the name.
  std::string_view name = text.substr(0, colon);
  // A name with blanks around it is an error.
  if (name.empty() || trim_unicode(name).size() != name.size()) {
    return fail("expected NAME or NAME:MODEL, a saved profile or a built-in provider");
  }
  TargetSpec spec{.name = std::string(name)};
  if (colon != std::string_view::npos) {
    std::string_view model = text.substr(colon + 1);
    if (model.empty()) return fail("the model after ':' is empty; give one, or leave out the ':'");
    spec.model = std::string(model);
  }
  return spec;
}

std::string to_string(const TargetSpec& spec) {
  return spec.model ? spec.name + ":" + *spec.model : spec.name;
}

}  // namespace varnel
