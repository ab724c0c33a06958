#include "error.h"

#include <cstring>

namespace varnel {

Error Error::from_errno(int code) {
  return Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string text;
  for (const auto& message : chain_) text += (text.empty() ? "" : ": ") + message;
  return text;
}

namespace {

// Writes `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    out.append(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    ";
    append_indented(out, chain_[1], 4);
    out += '\n';
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("{:>5}: ", i - 1);
    append_indented(out, chain_[i], 7);
    out += '\n';
  }
  return out;
}

}  // namespace varnel
