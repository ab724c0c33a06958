#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = varnel::parse_cli(words);
  if (auto* exit = std::get_if<varnel::args::Exit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  auto result = varnel::run(std::move(std::get<varnel::Cli>(parsed)));
  std::fflush(stdout);
  if (result) return 0;
  std::fputs(result.error().report().c_str(), stderr);
  // What the words named cannot be served: the status of a usage error, which the grammar alone
  // could not tell.
  return result.error().kind() == varnel::ErrorKind::Usage ? 2 : 1;
}
