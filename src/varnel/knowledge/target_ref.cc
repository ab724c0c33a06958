/*
 * Splits the text form of a target into name and optional model, and joins the two again.
 */
#include "target_ref.h"

#include "text.h"

namespace varnel {

Result<TargetRef> parse_target_ref(std::string_view text) {
  size_t colon = text.find(':');
  // Without a colon the length is npos, which takes the whole text.
  std::string_view name = text.substr(0, colon);
  // Surrounding blanks are refused, not trimmed away.
  if (name.empty() || trim_unicode(name).size() != name.size()) {
    return fail("expected NAME or NAME:MODEL, a saved profile or a built-in provider");
  }
  TargetRef ref{.name = std::string(name)};
  if (colon != std::string_view::npos) {
    std::string_view model = text.substr(colon + 1);
    if (model.empty()) return fail("the model after ':' is empty; give one, or leave out the ':'");
    ref.model = std::string(model);
  }
  return ref;
}

std::string to_string(const TargetRef& ref) {
  return ref.model ? ref.name + ":" + *ref.model : ref.name;
}

}  // namespace varnel
