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
// Codex stops with "Missing environment variable" when the key variable is unset, so a remote relay
// that needs no key still gets one.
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

// Checks a whole catalog text as JSON and finds the text of the first element of its top-level
// "models" array. The bundled catalog is about a megabyte of which one model is used; checking it
// here and parsing only that model takes a fraction of the time the JSON library needs.
class CatalogScanner {
 public:
  enum class Models { Missing, NotArray, Empty, Found };

  explicit CatalogScanner(std::string_view text) : text_(text) {}

  /// False when the text is not one JSON value; `error` then says why.
  bool scan();

  Models models = Models::Missing;
  std::string_view first_model;
  std::string error;

 private:
  struct Frame {
    bool object;
    bool models_array;
  };

  bool fail_at(std::string_view what) {
    size_t line = 1, column = 1;
    for (char c : text_.substr(0, pos_)) {
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    if (pos_ >= text_.size()) {
      error = fmt::format("unexpected end of input at line {}, column {}", line, column);
    } else {
      error = fmt::format("{} at line {}, column {}", what, line, column);
    }
    return false;
  }

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  unsigned char byte(size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0; }

  bool string();
  bool hex4(uint32_t& unit);
  bool utf8_sequence();
  bool number();
  bool literal(std::string_view word);
  bool is_models_key(std::string_view raw_key) const;

  std::string_view text_;
  size_t pos_ = 0;
};

bool CatalogScanner::hex4(uint32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    unsigned char c = byte(pos_);
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      unit |= (c | 0x20) - 'a' + 10;
    } else {
      return fail_at("invalid \\u escape");
    }
  }
  return true;
}

// One well-formed UTF-8 sequence of two to four bytes: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool CatalogScanner::utf8_sequence() {
  unsigned char lead = byte(pos_);
  unsigned char low = 0x80, high = 0xBF;
  int continuation;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return fail_at("invalid UTF-8 byte in string");
  }
  ++pos_;
  for (int i = 0; i < continuation; ++i, ++pos_, low = 0x80, high = 0xBF) {
    unsigned char c = byte(pos_);
    if (c < low || c > high) return fail_at("invalid UTF-8 byte in string");
  }
  return true;
}

bool CatalogScanner::string() {
  ++pos_;  // the opening quote
  for (;;) {
    // Most of the catalog is plain ASCII text inside strings; take it in one sweep.
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++pos_;
    }
    unsigned char c = byte(pos_);
    if (pos_ >= text_.size()) return fail_at("");
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail_at("control character in string");
    if (c >= 0x80) {
      if (!utf8_sequence()) return false;
      continue;
    }
    ++pos_;  // the backslash
    switch (byte(pos_)) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos_;
        break;
      case 'u': {
        ++pos_;
        uint32_t unit;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at("lone low surrogate in \\u escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (!(byte(pos_) == '\\' && byte(pos_ + 1) == 'u')) return fail_at("high surrogate without low surrogate");
          pos_ += 2;
          if (!hex4(unit)) return false;
          if (unit < 0xDC00 || unit > 0xDFFF) return fail_at("high surrogate without low surrogate");
        }
        break;
      }
      default:
        return fail_at("invalid escape in string");
    }
  }
}

bool CatalogScanner::number() {
  auto digits = [&] {
    size_t start = pos_;
    while (byte(pos_) >= '0' && byte(pos_) <= '9') ++pos_;
    return pos_ > start;
  };
  if (at('-')) ++pos_;
  if (at('0')) {
    ++pos_;
  } else if (!digits()) {
    return fail_at("invalid number");
  }
  if (at('.')) {
    ++pos_;
    if (!digits()) return fail_at("invalid number");
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (!digits()) return fail_at("invalid number");
  }
  return true;
}

bool CatalogScanner::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail_at("invalid literal");
  pos_ += word.size();
  return true;
}

bool CatalogScanner::is_models_key(std::string_view raw_key) const {
  if (raw_key.find('\\') == std::string_view::npos) return raw_key == "\"models\"";
  nlohmann::json key = nlohmann::json::parse(raw_key, nullptr, false);
  return key.is_string() && key.get_ref<const std::string&>() == "models";
}

bool CatalogScanner::scan() {
  std::vector<Frame> stack;
  bool models_key = false;
  size_t model_start = std::string_view::npos;  // set while the first model is being read
  skip_blanks();
  for (;;) {
    // A value starts here.
    bool models_value = stack.size() == 1 && models_key;
    if (models_value) {
      // A later "models" member replaces an earlier one, as in a parsed document.
      models_key = false;
      models = at('[') ? Models::Empty : Models::NotArray;
      first_model = {};
    } else if (stack.size() == 2 && stack.back().models_array && models == Models::Empty) {
      models = Models::Found;
      model_start = pos_;
    }
    bool opened = false;
    switch (byte(pos_)) {
      case '{':
      case '[': {
        bool object = at('{');
        stack.push_back({object, !object && models_value});
        ++pos_;
        skip_blanks();
        if (at(object ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
        } else {
          opened = true;
        }
        break;
      }
      case '"':
        if (!string()) return false;
        break;
      case 't': if (!literal("true")) return false; break;
      case 'f': if (!literal("false")) return false; break;
      case 'n': if (!literal("null")) return false; break;
      default:
        if (!(at('-') || (byte(pos_) >= '0' && byte(pos_) <= '9'))) return fail_at("unexpected character");
        if (!number()) return false;
    }
    if (!opened) {
      // A value has ended; close the containers that end with it.
      for (;;) {
        if (model_start != std::string_view::npos && stack.size() == 2) {
          first_model = text_.substr(model_start, pos_ - model_start);
          model_start = std::string_view::npos;
        }
        skip_blanks();
        if (stack.empty()) {
          if (pos_ != text_.size()) return fail_at("unexpected text after the value");
          return true;
        }
        Frame& top = stack.back();
        if (at(',')) {
          ++pos_;
          skip_blanks();
          break;
        }
        if (!at(top.object ? '}' : ']')) return fail_at(top.object ? "expected ',' or '}'" : "expected ',' or ']'");
        ++pos_;
        stack.pop_back();
      }
    }
    if (!stack.back().object) continue;
    // A key and its colon.
    if (!at('"')) return fail_at("expected a string as object key");
    size_t key_start = pos_;
    if (!string()) return false;
    if (stack.size() == 1) models_key = is_models_key(text_.substr(key_start, pos_ - key_start));
    skip_blanks();
    if (!at(':')) return fail_at("expected ':'");
    ++pos_;
    skip_blanks();
  }
}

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
  SpawnSpec job;
  job.program = std::move(command.argv.front());
  job.args.assign(std::make_move_iterator(command.argv.begin() + 1), std::make_move_iterator(command.argv.end()));
  job.env = std::move(command.env);
  // Ignored before the start, so that no Ctrl-C between start and wait can end varnel alone.
  IgnoredSignals ignored{SIGINT, SIGQUIT};
  job.default_signals = ignored.for_child();
  auto child = Child::spawn(job);
  if (!child) return std::unexpected(std::move(child.error()));
  return child->wait();
}

Result<nlohmann::json> bundled_model_template(std::string_view catalog_text) {
  CatalogScanner scanner(catalog_text);
  if (!scanner.scan()) {
    return std::unexpected(Error(scanner.error).context("parsing bundled Codex model catalog JSON"));
  }
  if (scanner.models != CatalogScanner::Models::Found) {
    return fail("bundled Codex model catalog did not contain any models");
  }
  nlohmann::json model_template = nlohmann::json::parse(scanner.first_model, nullptr, false);
  if (model_template.is_discarded()) return fail("parsing bundled Codex model catalog JSON");
  return model_template;
}

std::string catalog_text(const nlohmann::json& document) {
  // Objects keep their members in a std::map, so every level comes out in byte order of its keys.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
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

  SpawnSpec job;
  job.program = codex_bin;
  job.args = {"debug", "models", "--bundled"};
  job.search_path = true;
  auto output = run_captured(std::move(job));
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
  // Replaced whole: the Codex of another launch on this port may be reading the file right now.
  if (auto written = replace_file(*path, catalog_text(document)); !written) {
    return std::unexpected(std::move(written.error()).context(fmt::format("writing model catalog {}", display(path->string()))));
  }
  return std::optional<std::filesystem::path>(std::move(*path));
}

}  // namespace varnel
