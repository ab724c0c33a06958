#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "model_list.h"
#include "provider.h"
#include "server_kind.h"

namespace varnel {

/// How long a launch waits for a server on the user's own machine to list its models; such a server
/// answers at once or not at all.
inline constexpr std::chrono::milliseconds local_list_deadline{2000};

/// The root of a local server's own routes: its upstream without the trailing /v1.
std::string server_root(std::string_view upstream);

/// The server's list (`GET {upstream}/models`), asked directly, with the provider's key when it has one.
Result<std::vector<ListedModel>> ask_server_models(const ProviderProfile& provider,
                                                   std::chrono::milliseconds deadline = local_list_deadline);

/// The model a launch without one takes: the first the server lists. With none listed, one line that
/// says how to fetch one ("Ollama has no models; `ollama pull MODEL`"), of kind `NoModels`.
Result<std::string> first_server_model(const ProviderProfile& provider,
                                       std::chrono::milliseconds deadline = local_list_deadline);

/// The kind of server whose list this is, recognised by the owner its models have; none when the
/// list does not tell.
const ServerKind* recognise_server(const std::vector<ListedModel>& listed);

/// Fills in the listed models' windows and image input from the server's own routes where its list
/// does not say them (the kind's details route); vLLM's and LM Studio's lists already do. Bounded by
/// `deadline` all told; a route that fails leaves the model as listed. Nothing for a provider that
/// is no local server.
void add_server_details(const ProviderProfile& provider, std::vector<ListedModel>& models,
                        std::chrono::milliseconds deadline);

}  // namespace varnel
