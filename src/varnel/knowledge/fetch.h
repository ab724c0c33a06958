#pragma once

#include <chrono>
#include <string_view>

#include "error.h"
#include "net.h"

namespace varnel {

/// Sends one `method` request to `url` and reads the whole answer within `timeout`, over the client
/// its scheme calls for: the plain HTTP/1.1 client (`http_request`) for http://, libcurl with TLS
/// (`tls_request`) for https://. `headers`, `body` and `max_body` are as `http_request` takes them.
/// Every request varnel makes to a URL goes through here.
Result<HttpReply> fetch(std::string_view method, std::string_view url, std::string_view headers,
                        std::string_view body, std::chrono::milliseconds timeout, size_t max_body = 8 << 20);

}  // namespace varnel
