#include "http_response.h"

#include <time.h>

#include <fmt/format.h>

#include "json_text.h"

namespace brellix {

namespace {

// Every status the relay can send, its own and those it passes on from an upstream's model list.
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // A status no registry names still has a class: RFC 9110 lets the phrase be anything.
    default: return status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Status";
  }
}

}  // namespace

// Members in the order a JSON library that sorts them writes, as clients and tests have seen them.
std::string error_body(std::string_view message, std::string_view type, std::string_view code) {
  std::string out = "{\"error\":{\"code\":";
  varnel::append_json_string(out, code);
  out += ",\"message\":";
  varnel::append_json_string(out, message);
  out += ",\"type\":";
  varnel::append_json_string(out, type);
  out += "}}";
  return out;
}

FixedAnswer error_answer(int status, std::string_view message, std::string_view type, std::string_view code) {
  return {status, "application/json", error_body(message, type, code)};
}

std::string http_date() {
  // One formatting a second per thread: every answer carries the date.
  thread_local time_t formatted_second = 0;
  thread_local char text[40] = {};
  time_t now = time(nullptr);
  if (now != formatted_second) {
    tm parts{};
    gmtime_r(&now, &parts);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto end = fmt::format_to_n(text, sizeof text - 1, "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[parts.tm_wday],
                                parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                                parts.tm_sec);
    *end.out = '\0';
    formatted_second = now;
  }
  return text;
}

std::string wire_bytes(const FixedAnswer& answer, bool keep_alive, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\n", answer.status, reason(answer.status), http_date());
  if (!answer.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", answer.content_type);
  for (const auto& [name, value] : answer.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (answer.status != 204) out += fmt::format("Content-Length: {}\r\n", answer.body.size());
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (answer.status != 204 && !head_only) out += answer.body;
  return out;
}

std::string stream_head(bool keep_alive, bool chunked) {
  std::string out = "HTTP/1.1 200 OK\r\nDate: " + http_date() +
                    "\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

std::string chunk_size_line(size_t size) { return fmt::format("{:x}\r\n", size); }

}  // namespace brellix
