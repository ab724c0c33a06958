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
  /// Who the list says owns it (`owned_by`), by which a local server tells its kind; neither cached
  /// nor compared.
  std::string owner;
  /// Whether `context_window` is the context a local server will run the model with, as it said,
  /// rather than the length the model was trained for; cached, not compared.
  bool runtime_context = false;

  bool operator==(const ListedModel& other) const {
    return id == other.id && context_window == other.context_window && image_input == other.image_input &&
           prices == other.prices;
  }
};

}  // namespace varnel
