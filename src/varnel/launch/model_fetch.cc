#include "model_fetch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "files.h"
#include "local_server.h"
#include "net.h"
#include "state_dir.h"
#include "text.h"

namespace varnel {

namespace {

// The message of a relay's or upstream's `{"error":{"message":...}}`, else nothing.
std::string error_message(const std::string& body) {
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_object() || !document.contains("error") || !document["error"].is_object()) return {};
  const nlohmann::json& error = document["error"];
  if (auto message = error.find("message"); message != error.end() && message->is_string()) {
    return message->get<std::string>();
  }
  return {};
}

}  // namespace

Result<std::vector<ListedModel>> fetch_model_list(uint16_t port, std::string_view bearer,
                                                  std::chrono::milliseconds deadline, std::string_view upstream) {
  // A key that cannot travel in a header line would break the request.
  if (std::ranges::any_of(bearer, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("the API key holds a control character");
  }
  std::string authorization = bearer.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", bearer);
  std::string request = fmt::format(
      "GET /v1/models{}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Accept: application/json\r\nConnection: close\r\n\r\n",
      upstream.empty() ? "" : "?upstream=", upstream, port, authorization);
  auto reply = loopback_http_exchange(port, request, deadline);
  if (!reply) {
    return std::unexpected(std::move(reply.error()).context(fmt::format("asking the relay on port {} for the model list", port)));
  }
  if (reply->status == 200) return parse_model_list(reply->body);
  std::string message = error_message(reply->body);
  // The relay words an upstream's refusal "upstream STATUS: what the upstream said".
  std::string upstream_prefix = fmt::format("upstream {}: ", reply->status);
  if (!message.starts_with(upstream_prefix)) {
    if (reply->status == 401) {
      return fail("the relay on port {} holds another API key; restart it: varnel relay stop --port {}", port, port);
    }
    return fail("the relay on port {} answered {}: {}", port, reply->status, message.empty() ? reply->body : message);
  }
  std::string said = terminal_text(message.substr(upstream_prefix.size()));
  if (reply->status == 401) {
    return fail_kind(ErrorKind::KeyRefused, "the provider refused the API key (its /models answered 401: {})", said);
  }
  if (reply->status == 404) {
    return fail_kind(ErrorKind::NotFound, "the provider lists no models (its /models answered 404: {})", said);
  }
  return fail("the provider's /models answered {}: {}", reply->status, said);
}

Result<> refresh_model_list(const ProviderProfile& provider, uint16_t port, std::string_view bearer,
                            std::chrono::milliseconds deadline, std::string_view upstream) {
  const auto started = std::chrono::steady_clock::now();
  auto listed = fetch_model_list(port, bearer, deadline, upstream);
  if (!listed) return propagate(listed);
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  add_server_details(provider, *listed, std::max(deadline - spent, std::chrono::milliseconds(0)));
  return write_model_list_cache(provider.name, provider.upstream, {std::chrono::system_clock::now(), std::move(*listed)});
}

namespace {

void log_refresh_failure(const ProviderProfile& provider, const Error& error) {
  auto dir = state_dir();
  if (!dir) return;
  auto log = open_private_file(*dir / "model-list.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!log) return;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string message;
  for (const auto& part : error.chain()) message += (message.empty() ? "" : ": ") + part;
  (void)write_all(log->get(), fmt::format("{} {} {}: refreshing the model list: {}\n", stamp, provider.name,
                                          provider.upstream, message));
}

}  // namespace

bool start_background_refresh(const ProviderProfile& provider, uint16_t port, std::string_view bearer,
                              std::string_view upstream) {
  auto cached = read_model_list_cache(provider.name, provider.upstream);
  if (cached && is_fresh(*cached, std::chrono::system_clock::now())) return false;
  std::fflush(nullptr);
  // A process rather than a thread: a short Codex run ends varnel before the list arrives, and the
  // refresh must outlive it. varnel has no other thread here, so the copy may go on without exec.
  // Forked twice, so that the refresh belongs to init, which reaps it, and not to varnel, which
  // waits for Codex alone and would leave it a zombie for the whole session.
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (pid_t refresher = ::fork(); refresher != 0) ::_exit(refresher > 0 ? 0 : 1);
  // Nothing of the terminal's, and no descriptor of varnel's: a caller reading varnel's output to
  // its end must not wait for this process.
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  }
  long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 3; fd < limit; ++fd) ::close(fd);
  // The deadline bounds the requests; the alarm bounds everything, the parse and the write included.
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(model_list_deadline).count()) + 1);
  if (auto refreshed = refresh_model_list(provider, port, bearer, model_list_deadline, upstream); !refreshed) {
    log_refresh_failure(provider, refreshed.error());
  }
  ::_exit(0);
}

}  // namespace varnel
