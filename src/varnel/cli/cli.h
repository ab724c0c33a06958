#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "argparse.h"
#include "codex.h"
#include "defaults.h"
#include "doctor.h"
#include "error.h"
#include "launch.h"
#include "models_command.h"
#include "provider.h"
#include "settings.h"
#include "usage_command.h"

namespace varnel {

struct RunArgs {
  ProviderArgs provider;
  LaunchOptions launch;
};

struct ConfigArgs {
  ProviderArgs provider;
  std::string relay_bin;
};

struct StatusArgs {
  uint16_t port = defaults::port;
  bool json = false;
};

struct RelayCommand {
  enum class Kind { Status, Stop };
  Kind kind;
  StatusArgs args;
};

namespace command {
// Each command's arguments and its work.
struct Run {
  std::unique_ptr<RunArgs> args;
  Result<> run() const;
};
struct Profiles {
  Result<> run() const;
};
struct Providers {
  Result<> run() const;
};
struct ConfigPath {
  Result<> run() const;
};
struct Relay {
  RelayCommand command;
  Result<> run() const;
};
struct RelayConfig {
  ConfigArgs args;
  Result<> run() const;
};
/// `varnel <profile> ...`: a word that names no command.
struct External {
  std::vector<std::string> words;
  Result<> run() const;
};
struct Doctor {
  DoctorArgs args;
  Result<> run() const;
};
struct Models {
  ModelsArgs args;
  Result<> run() const;
};
struct Usage {
  UsageArgs args;
  Result<> run() const;
};
}  // namespace command

using Command = std::variant<command::Run, command::Profiles, command::Providers, command::ConfigPath,
                             command::Relay, command::RelayConfig, command::External, command::Doctor,
                             command::Models, command::Usage>;

/// The whole parsed command line.
struct Cli {
  std::optional<Command> command;
};

/// Parses the words after the program name; help, version and usage errors come back as an `Exit`.
std::variant<Cli, args::Exit> parse_cli(std::span<const std::string> words);

/// The top-level grammar: every command with its options, which the completions must offer.
const args::Command& cli_grammar();

/// Carries out the parsed command.
Result<> run(Cli cli);

}  // namespace varnel
