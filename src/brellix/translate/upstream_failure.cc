#include "upstream_failure.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "json_util.h"
#include "text.h"

namespace brellix {

std::string upstream_error_message(std::string_view body) {
  json parsed = parse_json(body);
  std::string message;
  if (const json* error = member(parsed, "error")) {
    if (error->is_string()) message = error->get<std::string>();
    if (message.empty()) message = string_or_empty(*error, "message");
  }
  if (message.empty()) message = string_or_empty(parsed, "message");
  if (message.empty()) {
    if (const json* detail = member(parsed, "detail")) message = detail->is_string() ? detail->get<std::string>() : dump(*detail);
  }
  if (message.empty()) {
    std::string_view text = body;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    message = text.empty() ? "(empty body)" : std::string(text.substr(0, 500));
  }
  return message;
}

Failure failure_for_status(long status, std::string_view body, std::string_view retry_after) {
  std::string message = fmt::format("upstream {}: {}", status, upstream_error_message(body));
  if (status == 429) {
    if (!retry_after.empty() && std::ranges::all_of(retry_after, [](unsigned char c) { return std::isdigit(c); })) {
      message += fmt::format(" (try again in {}s)", retry_after);
    }
    return {"rate_limit_exceeded", std::move(message)};
  }
  if (status == 400 || status == 404 || status == 413 || status == 422) {
    std::string lower = varnel::ascii_lowercase(message);
    bool context = lower.find("maximum context length") != std::string::npos ||
                   lower.find("context_length") != std::string::npos ||
                   lower.find("context length") != std::string::npos || lower.find("too long") != std::string::npos;
    return {context ? "context_length_exceeded" : "invalid_prompt", std::move(message)};
  }
  // Fatal for Codex: retrying a refused key or an empty balance cannot help.
  if (status == 401 || status == 402 || status == 403) return {"invalid_prompt", std::move(message)};
  return {"server_error", std::move(message)};
}

}  // namespace brellix
