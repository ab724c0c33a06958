#include "codex.h"

#include <signal.h>

#include <array>
#include <iterator>

#include <nlohmann/json.hpp>

#include "relay.h"
#include "text.h"
#include "toml_value.h"

namespace varnel {

namespace {

constexpr std::array<std::pair<SandboxMode, std::string_view>, 3> kSandboxModes{{
    {SandboxMode::ReadOnly, "read-only"},
    {SandboxMode::WorkspaceWrite, "workspace-write"},
    {SandboxMode::DangerFullAccess, "danger-full-access"},
}};

constexpr std::array<std::pair<ApprovalPolicy, std::string_view>, 4> kApprovalPolicies{{
    {ApprovalPolicy::Never, "never"},
    {ApprovalPolicy::OnRequest, "on-request"},
    {ApprovalPolicy::OnFailure, "on-failure"},
    {ApprovalPolicy::Untrusted, "untrusted"},
}};

constexpr std::string_view kProviderId = "varnel";
constexpr std::string_view kRemoteKeyEnv = "VARNEL_RELAY_API_KEY";
// Codex refuses a provider whose key variable is empty, even when the remote relay needs no key.
constexpr std::string_view kRemotePlaceholderKey = "remote-relay-no-secret";
constexpr uint32_t kCustomContextWindow = 128000;

// Ignores the signals a terminal sends to its whole foreground group while Codex runs: Codex decides
// what Ctrl-C means, and varnel must outlive it to pass its status on.
class IgnoredSignals {
 public:
  explicit IgnoredSignals(std::initializer_list<int> signals) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : signals) {
      struct sigaction previous {};
      if (::sigaction(sig, &ignore, &previous) != 0) continue;
      saved_.emplace_back(sig, previous);
      // A signal ignored already when varnel started stays ignored for Codex too.
      if (previous.sa_handler != SIG_IGN) for_child_.push_back(sig);
    }
  }
  ~IgnoredSignals() {
    for (const auto& [sig, previous] : saved_) ::sigaction(sig, &previous, nullptr);
  }
  IgnoredSignals(const IgnoredSignals&) = delete;
  IgnoredSignals& operator=(const IgnoredSignals&) = delete;

  /// The signals the child must get back at their default action.
  const std::vector<int>& for_child() const { return for_child_; }

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
  std::vector<int> for_child_;
};

// Validates a whole catalog while building only the first element of its top-level "models" member:
// the bundled catalog is about a megabyte, and the rest of it is never used.
class TemplateFinder {
 public:
  using json = nlohmann::json;

  enum class Models { Missing, NotArray, Empty, Found };

  Models models = Models::Missing;
  json model_template;
  std::string error;

  bool null() { return value(json()); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(json(v)); }
  bool string(json::string_t& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return value(json()); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (!building_.empty()) {
      slot_ = &(*building_.back())[std::move(name)];
    } else if (depth_ == 1 && root_is_object_) {
      models_key_ = name == "models";
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads as a sentence.
    std::string_view what = e.what();
    if (auto tag_end = what.find("] "); what.starts_with('[') && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error = what;
    return false;
  }

 private:
  // Where a new value goes: into the element being built, or nowhere when it is not wanted.
  json* place(json&& v) {
    if (!building_.empty()) {
      json& parent = *building_.back();
      if (parent.is_array()) {
        parent.push_back(std::move(v));
        return &parent.back();
      }
      *slot_ = std::move(v);
      return slot_;
    }
    if (depth_ == 1 && models_key_) {
      // A later "models" member replaces an earlier one, as in a parsed document.
      models_key_ = false;
      models_array_ = v.is_array();
      models = models_array_ ? Models::Empty : Models::NotArray;
      model_template = json();
    } else if (depth_ == 2 && models_array_ && models == Models::Empty) {
      models = Models::Found;
      model_template = std::move(v);
      return &model_template;
    }
    return nullptr;
  }

  bool value(json&& v) {
    if (depth_ == 0) root_is_object_ = false;
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    if (depth_ == 0) root_is_object_ = container.is_object();
    if (json* built = place(std::move(container))) building_.push_back(built);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (!building_.empty()) building_.pop_back();
    if (depth_ == 1) models_array_ = false;
    return true;
  }

  size_t depth_ = 0;
  bool root_is_object_ = false;
  bool models_key_ = false;
  bool models_array_ = false;
  std::vector<json*> building_;
  json* slot_ = nullptr;
};

std::string catalog_file_name(std::string_view provider_name, uint16_t port) {
  std::string name;
  bool in_character = false;
  for (char ch : provider_name) {
    auto c = static_cast<unsigned char>(ch);
    bool continuation = (c & 0xC0) == 0x80;
    if (continuation && in_character) continue;
    in_character = c >= 0x80;
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += kept ? ch : '-';
  }
  return fmt::format("models-{}-{}.json", name, port);
}

}  // namespace

Result<SandboxMode> parse_sandbox_mode(std::string_view text) {
  for (auto [mode, name] : kSandboxModes) {
    if (name == text) return mode;
  }
  return fail("unknown sandbox mode {}", debug_quote(text));
}

Result<ApprovalPolicy> parse_approval_policy(std::string_view text) {
  for (auto [policy, name] : kApprovalPolicies) {
    if (name == text) return policy;
  }
  return fail("unknown approval policy {}", debug_quote(text));
}

std::string_view to_string(SandboxMode mode) { return kSandboxModes[static_cast<size_t>(mode)].second; }

std::string_view to_string(ApprovalPolicy policy) {
  return kApprovalPolicies[static_cast<size_t>(policy)].second;
}

void push_config(std::vector<std::string>& argv, std::string_view key, std::string_view value) {
  argv.emplace_back("-c");
  argv.push_back(fmt::format("{}={}", key, value));
}

Result<CodexCommand> build_codex_command(const CodexLaunch& launch) {
  auto found = find_executable(launch.codex_bin);
  if (!found) {
    return std::unexpected(std::move(found.error())
                               .context(fmt::format("codex binary {} not found in PATH; install Codex or set --codex-bin",
                                                    debug_quote(launch.codex_bin))));
  }
  CodexCommand command;
  auto& argv = command.argv;
  argv.push_back(found->string());

  const ProviderProfile& provider = launch.provider;
  if (provider.name != "openai" || launch.relay_url) {
    std::optional<std::string> key = provider.api_key_value();
    if (key && key->empty()) key.reset();
    std::string key_env = provider.api_key_env;
    if (key) {
      command.env.emplace_back(provider.api_key_env, *key);
      command.env.emplace_back("OPENAI_API_KEY", *key);
    } else if (launch.relay_url) {
      key_env = kRemoteKeyEnv;
      command.env.emplace_back(kRemoteKeyEnv, kRemotePlaceholderKey);
      command.env.emplace_back("OPENAI_API_KEY", kRemotePlaceholderKey);
    }
    std::string base_url = launch.relay_url.value_or(fmt::format("http://127.0.0.1:{}/v1", launch.port));
    push_config(argv, "model_provider", toml_value::string(kProviderId));
    push_config(argv, "model_providers.varnel.name", toml_value::string(fmt::format("varnel ({})", provider.name)));
    push_config(argv, "model_providers.varnel.base_url", toml_value::string(base_url));
    push_config(argv, "model_providers.varnel.wire_api", toml_value::string("responses"));
    push_config(argv, "model_providers.varnel.env_key", toml_value::string(key_env));
    if (launch.model_catalog) push_config(argv, "model_catalog_json", toml_value::string(*launch.model_catalog));
  }

  if (launch.model) {
    argv.emplace_back("-m");
    argv.push_back(*launch.model);
    // Codex rejects per-model `model_properties` keys, and its -c keys cannot address a model id
    // with a dot, so the window is announced for the selected model as a whole.
    push_config(argv, "model_context_window", fmt::format("{}", launch.context_window));
  }

  if (launch.sandbox == SandboxMode::DangerFullAccess) {
    argv.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    push_config(argv, "approval_policy", toml_value::string(to_string(launch.approval)));
    argv.emplace_back("-s");
    argv.emplace_back(to_string(launch.sandbox));
  }

  argv.insert(argv.end(), launch.codex_args.begin(), launch.codex_args.end());
  return command;
}

Result<ExitStatus> exec_codex(CodexCommand command) {
  SpawnSpec spec;
  spec.program = std::move(command.argv.front());
  spec.args.assign(std::make_move_iterator(command.argv.begin() + 1), std::make_move_iterator(command.argv.end()));
  spec.env = std::move(command.env);
  // Ignored before the start, so that no Ctrl-C between start and wait can end varnel alone.
  IgnoredSignals ignored{SIGINT, SIGQUIT};
  spec.default_signals = ignored.for_child();
  auto child = Child::spawn(spec);
  if (!child) return std::unexpected(std::move(child.error()));
  return child->wait();
}

Result<nlohmann::json> bundled_model_template(std::string_view catalog_text) {
  TemplateFinder finder;
  if (!nlohmann::json::sax_parse(catalog_text, &finder)) {
    return std::unexpected(Error(finder.error).context("parsing bundled Codex model catalog JSON"));
  }
  if (finder.models != TemplateFinder::Models::Found) return fail("bundled Codex model catalog did not contain any models");
  return std::move(finder.model_template);
}

Result<nlohmann::json> catalog_entry_from_template(const nlohmann::json& model_template, const CatalogModel& model,
                                                   size_t position) {
  if (!model_template.is_object()) return fail("bundled Codex model template was not a JSON object");
  nlohmann::json entry = model_template;
  entry["slug"] = model.slug;
  entry["display_name"] = model.display_name;
  entry["description"] = model.description;
  entry["priority"] = position;
  entry["visibility"] = "list";
  entry["supported_in_api"] = true;
  entry["context_window"] = model.context_window;
  entry["max_context_window"] = model.context_window;
  entry["input_modalities"] = nlohmann::json::array({"text"});
  entry["supports_search_tool"] = false;
  entry["supports_image_detail_original"] = false;
  entry["supports_reasoning_summaries"] = false;
  return entry;
}

Result<std::filesystem::path> model_catalog_file(std::string_view provider_name, uint16_t port) {
  auto dir = state_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / catalog_file_name(provider_name, port);
}

Result<std::optional<std::filesystem::path>> write_provider_model_catalog(const std::string& codex_bin,
                                                                          const ProviderProfile& provider,
                                                                          uint16_t port,
                                                                          const std::optional<std::string>& model) {
  std::vector<CatalogModel> models;
  for (const ProviderModel& known : provider_models(provider.name)) {
    models.push_back({std::string(known.id), std::string(known.display_name), std::string(known.description),
                      known.context_window});
  }
  if (models.empty()) return std::optional<std::filesystem::path>();
  if (model && std::ranges::none_of(models, [&](const CatalogModel& m) { return m.slug == *model; })) {
    models.push_back({*model, *model, fmt::format("Custom {} model selected for this launch.", provider.name),
                      kCustomContextWindow});
  }

  SpawnSpec spec;
  spec.program = codex_bin;
  spec.args = {"debug", "models", "--bundled"};
  spec.search_path = true;
  auto output = run_captured(std::move(spec));
  if (!output) {
    return std::unexpected(std::move(output.error())
                               .context(fmt::format("reading bundled model catalog from {}", debug_quote(codex_bin))));
  }
  if (!output->status.success()) {
    return fail("codex debug models --bundled exited with {}", output->status.describe());
  }
  auto model_template = bundled_model_template(output->out);
  if (!model_template) return std::unexpected(std::move(model_template.error()));

  nlohmann::json entries = nlohmann::json::array();
  for (size_t position = 0; position < models.size(); ++position) {
    auto entry = catalog_entry_from_template(*model_template, models[position], position);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  nlohmann::json document = nlohmann::json::object();
  document["models"] = std::move(entries);

  auto path = model_catalog_file(provider.name, port);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = write_file(*path, text); !written) {
    return std::unexpected(std::move(written.error()).context(fmt::format("writing model catalog {}", path->string())));
  }
  return std::optional<std::filesystem::path>(std::move(*path));
}

}  // namespace varnel
