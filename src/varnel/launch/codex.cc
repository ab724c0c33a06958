#include "codex.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "text.h"

namespace varnel {

namespace {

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

}  // namespace

Result<std::string> find_codex(const std::string& codex_bin) {
  auto found = find_executable(codex_bin);
  if (!found) {
    return std::unexpected(std::move(found.error())
                               .context(fmt::format("codex binary {} not found in PATH; install Codex or set --codex-bin",
                                                    debug_quote(codex_bin))));
  }
  return found->string();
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
  if (!child) return propagate(child);
  return child->wait();
}

}  // namespace varnel
