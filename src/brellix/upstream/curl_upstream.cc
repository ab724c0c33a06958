#include "curl_upstream.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "loopback.h"
#include "url.h"

namespace brellix {

using varnel::fail;

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's event interface: it says which sockets it waits on and when its next timeout falls, and
// is told which socket is ready. The transfer loop then polls those sockets itself, and libcurl
// need not poll every socket again to learn what the loop already knows (two system calls per
// pass saved).
struct CurlHandles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  /// The sockets libcurl waits on, with what it waits for.
  std::vector<pollfd> sockets;
  /// When libcurl wants to be called for its timeouts; none when `timer_set` is false.
  Clock::time_point timer{};
  bool timer_set = false;

  CurlHandles() {
    if (multi == nullptr) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~CurlHandles() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& sockets = static_cast<CurlHandles*>(user)->sockets;
    std::erase_if(sockets, [&](const pollfd& p) { return p.fd == fd; });
    if (what == CURL_POLL_REMOVE) return 0;
    short events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
    sockets.push_back({fd, events, 0});
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& handles = *static_cast<CurlHandles*>(user);
    handles.timer_set = timeout_ms >= 0;
    if (handles.timer_set) handles.timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }
};


struct CallState {
  UpstreamHandlers* handlers;
  CURL* easy;
  UpstreamResult result;
  bool status_sent = false;
};

// The headers of the last response are complete once its body starts (or the call ends).
bool deliver_status(CallState& state) {
  if (state.status_sent) return true;
  state.status_sent = true;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &state.result.status);
  if (!state.handlers->on_status) return true;
  std::string_view retry_after;
  curl_header* header = nullptr;
  if (curl_easy_header(state.easy, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) retry_after = header->value;
  const char* content_type = nullptr;
  curl_easy_getinfo(state.easy, CURLINFO_CONTENT_TYPE, &content_type);
  return state.handlers->on_status(state.result.status, retry_after, content_type ? content_type : "");
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<CallState*>(user);
  if (!deliver_status(state)) {
    state.result.aborted = true;
    return 0;
  }
  if (state.handlers->on_body && !state.handlers->on_body(std::string_view(data, size * count))) {
    state.result.aborted = true;
    return 0;
  }
  return size * count;
}

// A proxy in the environment is for the world outside: one asked for this machine's own model
// server would at best relay it back here with the provider key in view, and often cannot reach
// it at all. Every other host goes through the proxy as libcurl's environment rules say.
void bypass_proxy_for_loopback(CURL* easy, std::string_view url) {
  if (varnel::is_loopback_host(url_host(url))) curl_easy_setopt(easy, CURLOPT_PROXY, "");
}
// TLS sessions and resolved addresses shared by every pooled handle, so that a handle the pool
// adds under load resumes the TLS session another handle made instead of a full handshake.
// Connections stay with each handle's own multi handle: libcurl does not share those safely across
// threads.
struct SharedState {
  CURLSH* share = curl_share_init();
  std::mutex locks[CURL_LOCK_DATA_LAST];

  SharedState() {
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~SharedState() { curl_share_cleanup(share); }
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedState*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<SharedState*>(user)->locks[data].unlock(); }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& header) { list = curl_slist_append(list, header.c_str()); }
};

}  // namespace

void init_upstream() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// Each multi handle keeps the connections its transfers used. Requests of one Codex session land
// on any server thread, so handles are lent out most-recently-used first rather than kept per
// thread: the next turn then finds the previous turn's warm TLS connection.
struct CurlUpstream::Pool {
  // Before the handles, so that it outlives them.
  SharedState shared;
  std::mutex mutex;
  std::vector<std::unique_ptr<CurlHandles>> idle;

  std::unique_ptr<CurlHandles> take() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return std::make_unique<CurlHandles>();
    std::unique_ptr<CurlHandles> handles = std::move(idle.back());
    idle.pop_back();
    return handles;
  }
  void give(std::unique_ptr<CurlHandles> handles) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(handles));
  }
};

CurlUpstream::CurlUpstream() : pool_(std::make_unique<Pool>()) {}
CurlUpstream::~CurlUpstream() = default;

Result<UpstreamResult> CurlUpstream::post_streaming(const UpstreamRequest& request, UpstreamHandlers& handlers) {
  struct Lease {
    Pool& pool;
    std::unique_ptr<CurlHandles> handles;
    ~Lease() { pool.give(std::move(handles)); }
  } lease{*pool_, pool_->take()};
  CurlHandles& handles = *lease.handles;
  if (handles.multi == nullptr || handles.easy == nullptr) return fail("cannot initialise libcurl");
  CURL* easy = handles.easy;
  curl_easy_reset(easy);

  CallState state{&handlers, easy, {}, false};
  HeaderList headers;
  headers.add("Content-Type: application/json");
  headers.add("Accept: text/event-stream");
  if (!request.bearer.empty()) headers.add("Authorization: Bearer " + request.bearer);
  // curl would otherwise send "Expect: 100-continue" for large bodies and wait a round trip.
  headers.add("Expect:");

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "brellix/" BRELLIX_VERSION);
  bypass_proxy_for_loopback(easy, request.url);
  if (pool_->shared.share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, pool_->shared.share);

  CURLM* multi = handles.multi;
  curl_multi_add_handle(multi, easy);
  int running = 1;
  CURLcode outcome = CURLE_OK;
  bool stopped = false;
  int poll_error = 0;
  std::vector<pollfd> ready;
  // Adding the transfer set a timer due now: the first call starts it.
  CURLMcode mc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  while (mc == CURLM_OK) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) outcome = message->data.result;
    }
    if (running == 0) break;
    if (handlers.on_tick && !handlers.on_tick()) {
      stopped = true;
      break;
    }
    auto now = Clock::now();
    auto wait = handlers.tick;
    if (handles.timer_set) {
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(handles.timer - now), std::chrono::milliseconds(0), wait);
    }
    ready = handles.sockets;
    int count = poll(ready.data(), static_cast<nfds_t>(ready.size()), static_cast<int>(wait.count()));
    if (count < 0 && errno != EINTR) {
      poll_error = errno;
      break;
    }
    for (const pollfd& p : ready) {
      if (p.revents == 0 || mc != CURLM_OK) continue;
      // A hang-up is read as one, to its end of file; an error alone fails the transfer.
      int flags = ((p.revents & (POLLIN | POLLHUP)) != 0 ? CURL_CSELECT_IN : 0) |
                  ((p.revents & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                  ((p.revents & (POLLERR | POLLNVAL)) != 0 ? CURL_CSELECT_ERR : 0);
      mc = curl_multi_socket_action(multi, p.fd, flags, &running);
    }
    // Calls for sockets run libcurl's due timeouts too; with none ready, its timer is the reason.
    if (count <= 0 && mc == CURLM_OK && handles.timer_set && Clock::now() >= handles.timer) {
      mc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
  curl_multi_remove_handle(multi, easy);
  if (mc != CURLM_OK) return fail("libcurl: {}", curl_multi_strerror(mc));
  if (poll_error != 0) return fail("waiting for the upstream failed: {}", std::strerror(poll_error));
  if (stopped) {
    state.result.aborted = true;
    return state.result;
  }
  if (state.result.aborted) return state.result;
  if (outcome != CURLE_OK) {
    return fail("{}", error_text[0] != '\0' ? error_text : curl_easy_strerror(outcome));
  }
  // A body-less answer still has a status.
  if (!deliver_status(state)) state.result.aborted = true;
  return state.result;
}

namespace {

struct Download {
  FetchedDocument* document;
  CURL* handle;
  size_t max_bytes;
  bool too_large = false;
  bool cut = false;
};

bool is_error_status(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status >= 400;
}

size_t on_download(char* data, size_t size, size_t count, void* user) {
  auto& download = *static_cast<Download*>(user);
  size_t bytes = size * count;
  if (download.document->body.size() + bytes > download.max_bytes) {
    // An error answer is read for its message alone: cut at the limit, its status still tells a
    // refused key from an oversized list.
    if (is_error_status(download.handle)) {
      download.document->body.append(data, download.max_bytes - download.document->body.size());
      download.cut = true;
    } else {
      download.too_large = true;
    }
    return 0;
  }
  download.document->body.append(data, bytes);
  return bytes;
}

}  // namespace

Result<FetchedDocument> fetch_document(const std::string& url, const std::string& bearer, const FetchLimits& limits) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("cannot initialise libcurl");
  FetchedDocument document;
  Download download{&document, easy.get(), limits.max_bytes};
  HeaderList headers;
  headers.add("Accept: application/json");
  if (!bearer.empty()) headers.add("Authorization: Bearer " + bearer);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_download);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "brellix/" BRELLIX_VERSION);
  bypass_proxy_for_loopback(handle, url);
  // A declared length over the limit is refused before a byte of the body arrives.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  CURLcode outcome = curl_easy_perform(handle);
  if (download.cut || (outcome == CURLE_FILESIZE_EXCEEDED && is_error_status(handle))) outcome = CURLE_OK;
  if (download.too_large || outcome == CURLE_FILESIZE_EXCEEDED) {
    return fail("the answer is larger than {} bytes", limits.max_bytes);
  }
  if (outcome == CURLE_OPERATION_TIMEDOUT) {
    return fail("no complete answer within {} ms", limits.timeout.count());
  }
  if (outcome != CURLE_OK) return fail("{}", error_text[0] != '\0' ? error_text : curl_easy_strerror(outcome));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &document.status);
  const char* content_type = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) document.content_type = content_type;
  curl_header* header = nullptr;
  if (curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) document.retry_after = header->value;
  return document;
}

}  // namespace brellix
