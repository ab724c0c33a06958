#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error.h"
#include "model_list.h"
#include "provider.h"

namespace varnel {

/// How long asking a relay for its upstream's list may take, all told.
inline constexpr std::chrono::milliseconds model_list_deadline{25000};

/// Asks the relay on `port` for its upstream's list (`GET /v1/models`), presenting `bearer`.
/// A refusal is one line that names the upstream's status and what it means, of kind `KeyRefused`
/// or `NotFound` where the upstream said so.
/// A relay of several upstreams is asked for the list of `upstream`, its upstream of that name.
Result<std::vector<ListedModel>> fetch_model_list(uint16_t port, std::string_view bearer,
                                                  std::chrono::milliseconds deadline = model_list_deadline,
                                                  std::string_view upstream = {});

/// Fetches the provider's list through the relay on `port`, presenting `bearer`, and caches it.
Result<> refresh_model_list(const ProviderProfile& provider, uint16_t port, std::string_view bearer,
                            std::chrono::milliseconds deadline = model_list_deadline, std::string_view upstream = {});

/// When the provider's cached list is missing or older than a day, fetches it in a process of its
/// own, so that the next launch has it and neither this launch nor its exit waits for it. The
/// process ends within `model_list_deadline`; a failure goes to "model-list.log" in the state
/// directory, never to the terminal. True when it was started.
bool start_background_refresh(const ProviderProfile& provider, uint16_t port, std::string_view bearer,
                              std::string_view upstream = {});

}  // namespace varnel
