#pragma once

#include <expected>
#include <string>
#include <string_view>

// The http(s) base URLs both executables take: varnel's relay URL and brellix's upstream.
namespace varnel {

/// How strictly `http_base_url` reads the scheme.
enum class SchemeCase {
  /// Only the lower-case prefixes "http://" and "https://" count.
  Lower,
  /// libcurl's URL parser reads the URL, with the scheme in any case; the result has it lower-cased.
  Any,
};

/// Why a text is not an http(s) base URL.
struct UrlFault {
  enum Kind { NotHttp, Malformed } kind;
  /// What libcurl's URL parser said, for `Malformed`.
  std::string detail;
};

/// `url` without trailing slashes, the form a path is appended to.
std::string_view without_trailing_slashes(std::string_view url);

/// `url` without trailing slashes, once it is known to be an http or https URL.
std::expected<std::string, UrlFault> http_base_url(std::string_view url, SchemeCase scheme_case);

/// The host of an absolute URL as libcurl's URL parser reads it, lower-cased, without brackets
/// around an IPv6 address; empty when the URL does not parse.
std::string url_host(std::string_view url);

}  // namespace varnel
