#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace varnel {

/// What kind of failure an error is, for a caller that decides by what failed elsewhere. The
/// messages are for people and free to change; a caller tests the kind.
enum class ErrorKind {
  Other,
  KeyRefused,    ///< the provider refused the API key
  NoModels,      ///< the provider or server lists no models
  NotAnswering,  ///< nothing answers at the address
  NotFound,      ///< the provider has no such route or model
  Empty,         ///< a file that must name something names nothing
  Usage,         ///< the command line names something that cannot serve, as a usage error would
};

/// A failure with the chain of what was being done, outermost message first.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  /// The system error for errno value `code`, worded like "No such file or directory (os error 2)".
  static Error from_errno(int code);

  /// Wraps this error in one more context message.
  Error context(std::string message) &&;

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  /// The kind the innermost failure gave; context messages keep it.
  ErrorKind kind() const { return kind_; }

  /// The chain on one line, outermost first, joined by ": ".
  std::string one_line() const;

  /// The report `main` prints: "Error: ..." and, when there are causes, a "Caused by:" block.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

/// A failure of a kind a caller may test.
template <class... Args>
std::unexpected<Error> fail_kind(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), kind));
}

inline std::unexpected<Error> fail_errno(int code) { return std::unexpected(Error::from_errno(code)); }

/// Passes a failed result's error up unchanged, whatever the caller's own result type.
template <class T>
std::unexpected<Error> propagate(Result<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

/// Adds a context message to a failed result on its way up; `make_message` runs only on failure.
template <class T, class F>
Result<T> with_context(Result<T>&& result, F&& make_message) {
  if (!result) return std::unexpected(std::move(result.error()).context(make_message()));
  return std::move(result);
}

}  // namespace varnel
