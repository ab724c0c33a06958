#include "tls_client.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "files.h"
#include "loopback.h"

namespace varnel {

namespace {

struct Download {
  CURL* handle;
  HttpReply* reply;
  size_t max_body;
  bool cut = false;
  bool too_large = false;
};

long status_of(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// As the plain client does: a body past the limit is refused, unless it is an error answer's,
// which is cut there so that its status still tells what went wrong.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  Download& download = *static_cast<Download*>(user);
  const size_t bytes = size * count;
  std::string& body = download.reply->body;
  if (body.size() + bytes > download.max_body) {
    if (status_of(download.handle) >= 400) {
      body.append(data, download.max_body - body.size());
      download.cut = true;
    } else {
      download.too_large = true;
    }
    return 0;
  }
  body.append(data, bytes);
  return bytes;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// `http_request`'s headers are lines ending in CRLF; libcurl takes each line without its ending.
void add_lines(HeaderList& headers, std::string_view lines) {
  while (!lines.empty()) {
    size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    if (!line.empty()) headers.add(std::string(line));
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 2);
  }
}

std::string host_of(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK ||
      curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  std::string out = host;
  curl_free(host);
  return out;
}

// The system's bundle, as libcurl was built to find it, and the extra CA after it, as one blob:
// libcurl takes one CA file, and naming the extra one alone would drop the system's.
Result<std::string> trusted_bundle(CURL* handle, const ExtraCa& extra) {
  auto added = read_file(extra.path);
  if (!added) return std::unexpected(std::move(added.error()).context(fmt::format("reading {} ({})", extra.variable, extra.path)));
  std::string bundle;
  char* system_bundle = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle != nullptr) {
    // A system without the bundle still has libcurl's CA folder, which it keeps reading.
    if (auto system = read_file(system_bundle)) bundle = std::move(*system) + "\n";
  }
  return bundle + *added;
}

std::string untrusted(std::string_view said, const std::optional<ExtraCa>& extra) {
  if (!extra) return fmt::format("the server's certificate is not trusted ({}); give the CA that signed it in CODEX_CA_CERTIFICATE", said);
  return fmt::format("the server's certificate is not trusted ({}) by the system's CAs or those in {} ({})", said,
                     extra->variable, extra->path);
}

}  // namespace

std::optional<ExtraCa> extra_ca(const std::function<std::optional<std::string>(const char* name)>& env) {
  for (const char* variable : {"CODEX_CA_CERTIFICATE", "SSL_CERT_FILE"}) {
    std::optional<std::string> path = env(variable);
    if (path && !path->empty()) return ExtraCa{variable, *path};
  }
  return std::nullopt;
}

Result<HttpReply> tls_request(std::string_view method, std::string_view url, std::string_view headers,
                              std::string_view body, std::chrono::milliseconds timeout, size_t max_body) {
  // varnel has one thread, and libcurl is set up the first time a command needs it.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return fail("cannot initialise libcurl: {}", curl_easy_strerror(initialised));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("cannot initialise libcurl");
  CURL* handle = easy.get();

  const std::optional<ExtraCa> extra = extra_ca([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  std::string bundle;
  if (extra) {
    auto trusted = trusted_bundle(handle, *extra);
    if (!trusted) return propagate(trusted);
    bundle = std::move(*trusted);
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  }

  HttpReply reply;
  Download download{handle, &reply, max_body};
  HeaderList lines;
  add_lines(lines, headers);
  lines.add("Accept: application/json");
  const std::string target(url);
  const std::string verb(method);
  if (!body.empty()) {
    lines.add("Content-Type: application/json");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  char said[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (verb == "GET" && body.empty()) curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  // A redirect or a downgrade to plain http would carry the key somewhere nobody named.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, lines.list);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, said);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "varnel");
  // A proxy in the environment is for the world outside, as for Codex; this machine is reached directly.
  if (is_loopback_host(host_of(url))) curl_easy_setopt(handle, CURLOPT_PROXY, "");

  const CURLcode outcome = curl_easy_perform(handle);
  if (download.too_large) return fail("the answer is larger than {} bytes", max_body);
  if (outcome != CURLE_OK && !download.cut) {
    std::string_view words = said[0] != '\0' ? std::string_view(said) : std::string_view(curl_easy_strerror(outcome));
    switch (outcome) {
      case CURLE_OPERATION_TIMEDOUT: return fail("no answer within {:g}s", timeout.count() / 1000.0);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE: return fail(untrusted(words, extra));
      default: return fail("{}", words);
    }
  }
  reply.status = static_cast<int>(status_of(handle));
  return reply;
}

}  // namespace varnel
