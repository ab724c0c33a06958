#include "url.h"

#include <memory>

#include <curl/curl.h>

#include "text.h"

namespace brellix {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// An absolute URL whose scheme libcurl need not know, and whose host may be empty ("http://" is read
// as a base URL all the same, and fails when a request is made).
std::expected<UrlHandle, CURLUcode> parse(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected(CURLUE_OUT_OF_MEMORY);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) return std::unexpected(rc);
  return url;
}

std::string part(CURLU* url, CURLUPart which) {
  CurlText value;
  if (curl_url_get(url, which, &value.text, 0) != CURLUE_OK || value.text == nullptr) return {};
  return value.text;
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::expected<std::string, UrlFault> http_base_url(std::string_view url) {
  std::string_view text = without_trailing_slashes(url);
  auto parsed = parse(text);
  if (!parsed) {
    if (parsed.error() == CURLUE_BAD_SCHEME || parsed.error() == CURLUE_UNSUPPORTED_SCHEME) {
      return std::unexpected(UrlFault{UrlFault::NotHttp});
    }
    return std::unexpected(UrlFault{UrlFault::Malformed, curl_url_strerror(parsed.error())});
  }
  std::string scheme = part(parsed->get(), CURLUPART_SCHEME);
  // libcurl reads "http:/host" as "http://host"; the URL is kept as written, so it needs both slashes.
  if ((scheme != "http" && scheme != "https") ||
      varnel::ascii_lowercase(text.substr(0, scheme.size() + 3)) != scheme + "://") {
    return std::unexpected(UrlFault{UrlFault::NotHttp});
  }
  return scheme + std::string(text.substr(scheme.size()));
}

std::string url_host(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) return {};
  std::string host = varnel::ascii_lowercase(part(parsed->get(), CURLUPART_HOST));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host;
}

varnel::Result<std::string> normalize_upstream(std::string_view url) {
  auto base = http_base_url(url);
  std::string_view text = without_trailing_slashes(url);
  if (!base && base.error().kind == UrlFault::NotHttp) {
    return varnel::fail("upstream URL {} must start with http:// or https://", varnel::debug_quote(text));
  }
  // Before libcurl's own complaint: white space is the likely fault of a URL that does not parse.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return varnel::fail("upstream URL {} must not contain white space", varnel::debug_quote(text));
  }
  if (!base) return varnel::fail("upstream URL {} is not a valid URL: {}", varnel::debug_quote(text), base.error().detail);
  return std::move(*base);
}

}  // namespace brellix
