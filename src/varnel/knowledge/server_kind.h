#pragma once

#include <string_view>

#include "listed_model.h"

namespace varnel {

/// How a server's own route tells what its models can do.
enum class DetailsRoute {
  None,          ///< its model list says it already
  PerModel,      ///< `POST {root}{path}` with `{"model": id}`, once per model
  ServedModel,   ///< `GET {root}{path}`, describing the one model the server runs
};

/// A kind of model server that users run on their own machine. Everything that tells such servers
/// apart (the provider rows that name one, how a launch recognises one at a custom upstream, the
/// routes asked for a model's window) reads these rows, so a new kind is one row.
struct ServerKind {
  std::string_view name;
  /// Its name as its users know it.
  std::string_view title;
  std::string_view default_upstream;
  /// The command that starts it, and the one that fetches a model.
  std::string_view start;
  std::string_view model_get;
  DetailsRoute details = DetailsRoute::None;
  std::string_view details_path = {};
  /// Reads the details route's answer into what is known of one model.
  void (*read_details)(std::string_view text, ListedModel& model) = nullptr;
  /// The `owned_by` this kind's model list gives every model, by which a server at an upstream that
  /// names no kind (a custom provider) is recognised.
  std::string_view list_owner = {};
  /// `GET {root}{path}`: the models the server has loaded, read by `read_loaded` into each model it
  /// names. What it says wins over the details route, being what the server runs.
  std::string_view loaded_path = {};
  void (*read_loaded)(std::string_view text, ListedModel& model) = nullptr;
  /// How a user gives a model more context on this kind of server.
  std::string_view raise_context = {};
  /// Why the context a model runs with can be unknown here.
  std::string_view context_unknown = {};
};

/// Below this many tokens Codex's own instructions and tools crowd out the conversation.
inline constexpr uint32_t least_useful_context = 64000;

/// The kind of that name; none for another.
const ServerKind* server_kind_named(std::string_view name);

/// What Ollama's `POST /api/show` says of one model: the window it runs with (`num_ctx` when set,
/// else `model_info`'s `<arch>.context_length`) and image input (`capabilities`).
void read_ollama_show(std::string_view text, ListedModel& model);

/// What Ollama's `GET /api/ps` says of one model, when loaded: the `context_length` it runs with.
void read_ollama_ps(std::string_view text, ListedModel& model);

/// What llama.cpp's `GET /props` says of the model it serves: the window it runs with
/// (`default_generation_settings.n_ctx`, else `n_ctx`) and image input (`modalities.vision`).
void read_llamacpp_props(std::string_view text, ListedModel& model);

/// The kinds, in the order a server is recognised by.
inline constexpr ServerKind local_server_kinds[] = {
    {.name = "ollama", .title = "Ollama", .default_upstream = "http://localhost:11434/v1", .start = "ollama serve",
     .model_get = "ollama pull MODEL", .details = DetailsRoute::PerModel, .details_path = "/api/show",
     .read_details = read_ollama_show, .list_owner = "library", .loaded_path = "/api/ps",
     .read_loaded = read_ollama_ps,
     .raise_context = "`OLLAMA_CONTEXT_LENGTH=65536 ollama serve`, or `PARAMETER num_ctx 65536` in its Modelfile",
     .context_unknown = "the model is not loaded (`ollama ps`) and its Modelfile sets no num_ctx; the server's "
                        "default applies"},
    {.name = "lmstudio", .title = "LM Studio", .default_upstream = "http://localhost:1234/v1",
     .start = "lms server start", .model_get = "lms get MODEL", .list_owner = "organization_owner",
     .raise_context = "a larger context length when loading it (`lms load MODEL --context-length 65536`)",
     .context_unknown = "the model list gives no loaded context length"},
    {.name = "llamacpp", .title = "llama.cpp", .default_upstream = "http://localhost:8080/v1",
     .start = "llama-server -m MODEL.gguf", .model_get = "llama-server -m MODEL.gguf",
     .details = DetailsRoute::ServedModel, .details_path = "/props", .read_details = read_llamacpp_props,
     .list_owner = "llamacpp", .raise_context = "`llama-server -c 65536`",
     .context_unknown = "/props gives no n_ctx"},
    {.name = "vllm", .title = "vLLM", .default_upstream = "http://localhost:8000/v1", .start = "vllm serve MODEL",
     .model_get = "vllm serve MODEL", .list_owner = "vllm", .raise_context = "`vllm serve MODEL --max-model-len 65536`",
     .context_unknown = "the model list gives no max_model_len"},
};

}  // namespace varnel
