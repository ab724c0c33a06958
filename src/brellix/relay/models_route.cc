#include "models_route.h"

#include <string>
#include <vector>

#include "curl_upstream.h"
#include "http_response.h"
#include "json_util.h"
#include "upstream_failure.h"

namespace brellix {

namespace {

// The ids of an OpenAI-style list (`{"data": [{"id": ...}, ...]}`); none when it is not one.
std::vector<std::string> model_ids(std::string_view body) {
  std::vector<std::string> ids;
  json list = parse_json(body);
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) return ids;
  for (const json& model : list["data"]) {
    if (model.is_object() && model.contains("id") && model["id"].is_string()) ids.push_back(model["id"].get<std::string>());
  }
  return ids;
}

}  // namespace

bool answer_models(ClientConnection& connection, const RequestHead& head, const Caller& caller,
                   const Upstream& upstream, Ledger& ledger, std::chrono::milliseconds write_timeout) {
  RequestRecord record = ledger.open(head, caller.user);
  auto started = std::chrono::steady_clock::now();
  FixedAnswer answer;
  auto fetched = fetch_document(upstream.models_url, upstream.bearer(caller.forwarded_key), FetchLimits{});
  if (!fetched) {
    std::string message = redact("upstream model list: " + fetched.error().message(), caller.secrets);
    answer = error_answer(502, message, "server_error", "upstream_error");
    record.outcome = "failed";
    record.message = message;
  } else if (fetched->status != 200) {
    Failure failure = failure_for_status(fetched->status, fetched->body, fetched->retry_after);
    std::string message = redact(failure.message, caller.secrets);
    bool client_side = fetched->status >= 400 && fetched->status < 500;
    // Only a real HTTP error status passes through; anything else would confuse the caller.
    int status = fetched->status >= 400 && fetched->status < 600 ? static_cast<int>(fetched->status) : 502;
    answer = error_answer(status, message, client_side ? "invalid_request_error" : "server_error",
                          fetched->status == 401 ? "invalid_api_key" : client_side ? "upstream_refused" : "upstream_error");
    record.upstream_status = fetched->status;
    record.outcome = "failed";
    record.message = message;
  } else if (!json::accept(fetched->body)) {
    constexpr std::string_view message = "upstream model list is not JSON";
    answer = error_answer(502, message, "server_error", "upstream_error");
    record.upstream_status = 200;
    record.outcome = "failed";
    record.message = message;
  } else {
    ledger.models_listed(model_ids(fetched->body));
    answer = FixedAnswer{200, "application/json", std::move(fetched->body)};
    record.upstream_status = 200;
    record.outcome = "completed";
  }
  record.status = answer.status;
  record.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ledger.close(record, caller.secrets);
  std::string bytes = wire_bytes(answer, head.keep_alive);
  std::string_view parts[] = {bytes};
  return connection.write_all(parts, write_timeout) && head.keep_alive;
}

}  // namespace brellix
