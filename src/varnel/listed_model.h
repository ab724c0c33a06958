#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "usage.h"

namespace varnel {

/// One model of a provider's own list, with what the list says of it.
struct ListedModel {
  std::string id;
  std::optional<uint32_t> context_window;
  std::optional<bool> image_input;
  /// Per million tokens, where the list publishes them (OpenRouter's `pricing`).
  std::optional<TokenPrices> prices;

  bool operator==(const ListedModel&) const = default;
};

}  // namespace varnel
