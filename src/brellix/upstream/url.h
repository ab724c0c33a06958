#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.h"

// URL parts read through libcurl's URL parser. This lives with the relay, not in the code both
// executables share: varnel itself must not load libcurl, which would slow every command's start.
namespace brellix {

/// Why a text is not an http(s) base URL.
struct UrlFault {
  enum Kind { NotHttp, Malformed } kind;
  /// What libcurl's URL parser said, for `Malformed`.
  std::string detail;
};

/// `url` without trailing slashes, the form a path is appended to.
std::string_view without_trailing_slashes(std::string_view url);

/// `url` without trailing slashes, once libcurl reads it as an http or https URL (the scheme in any
/// case; the result has it lower-cased).
std::expected<std::string, UrlFault> http_base_url(std::string_view url);

/// `url` without trailing slashes and with its scheme lower-cased, or an error when it is not an
/// http(s) URL; the scheme may come in any case.
varnel::Result<std::string> normalize_upstream(std::string_view url);

/// The host of an absolute URL as libcurl's URL parser reads it, lower-cased, without brackets
/// around an IPv6 address; empty when the URL does not parse.
std::string url_host(std::string_view url);

}  // namespace brellix
