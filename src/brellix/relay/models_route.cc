/*
 * Answers requests for the model list from what the upstreams report. `answer_models` passes one
 * upstream's body on unchanged; `answer_model_union` merges several lists in the order of the
 * upstreams. Both use `list_failure` to turn a bad fetch into an error answer. Both close the
 * ledger's record before `send`, so the request is logged even if the client has gone.
 */
#include "models_route.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "curl_upstream.h"
#include "http_response.h"
#include "json_util.h"
#include "upstream_failure.h"

namespace brellix {

std::vector<std::string> listed_model_ids(std::string_view body) {
  std::vector<std::string> ids;
  json list = parse_json(body);
  // A body of another shape yields no ids rather than an error; entries without a string `id` are
  // passed over.
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) return ids;
  for (const json& model : list["data"]) {
    if (model.is_object() && model.contains("id") && model["id"].is_string()) ids.push_back(model["id"].get<std::string>());
  }
  return ids;
}

namespace {

// The answer for an upstream's model list that could not be had, as the relay's own model list
// gives it; nothing when `fetched` is a JSON list.
std::optional<FixedAnswer> list_failure(const Result<FetchedDocument>& fetched, const std::vector<std::string>& secrets,
                                        RequestRecord& record) {
  // With no HTTP answer at all, `upstream_status` is left untouched, and `Ledger::finished` then
  // does not count the upstream as having answered.
  if (!fetched) {
    std::string message = redact("upstream model list: " + fetched.error().message(), secrets);
    record.outcome = "failed";
    record.message = message;
    return error_answer(502, message, "server_error", "upstream_error");
  }
  if (fetched->status != 200) {
    Failure failure = failure_for_status(fetched->status, fetched->body, fetched->retry_after);
    // Redacted before use, because the text may quote a key and goes to both the client and the
    // record.
    std::string message = redact(failure.message, secrets);
    // A 429 goes out as 429 with "upstream_refused", a 503 as 503 with "upstream_error", and a 302
    // as 502 with "upstream_error". The record keeps the upstream's own number.
    bool client_side = fetched->status >= 400 && fetched->status < 500;
    // Only a real HTTP error status passes through; anything else would confuse the caller.
    int status = fetched->status >= 400 && fetched->status < 600 ? static_cast<int>(fetched->status) : 502;
    record.upstream_status = fetched->status;
    record.outcome = "failed";
    record.message = message;
    return error_answer(status, message, client_side ? "invalid_request_error" : "server_error",
                        fetched->status == 401 ? "invalid_api_key" : client_side ? "upstream_refused" : "upstream_error");
  }
  // Only the syntax is checked: a body of {} passes and simply lists no models.
  if (!json::accept(fetched->body)) {
    constexpr std::string_view message = "upstream model list is not JSON";
    record.upstream_status = 200;
    record.outcome = "failed";
    record.message = message;
    return error_answer(502, message, "server_error", "upstream_error");
  }
  return std::nullopt;
}

// Returns whether the connection can carry another request: the write must have succeeded and the
// client must want it kept open.
bool send(ClientConnection& connection, const RequestHead& head, const FixedAnswer& answer,
          std::chrono::milliseconds write_timeout) {
  std::string bytes = wire_bytes(answer, head.keep_alive);
  std::string_view parts[] = {bytes};
  return connection.write_all(parts, write_timeout) && head.keep_alive;
}

}  // namespace

bool answer_models(ClientConnection& connection, const RequestHead& head, const Caller& caller,
                   const Upstream& upstream, Ledger& ledger, std::chrono::milliseconds write_timeout) {
  RequestRecord record = ledger.open(head, caller.user);
  auto started = std::chrono::steady_clock::now();
  auto fetched = fetch_document(upstream.models_url, upstream.bearer(caller.forwarded_key), FetchLimits{});
  FixedAnswer answer;
  if (auto failed = list_failure(fetched, caller.secrets, record)) {
    answer = std::move(*failed);
  } else {
    // The ids are read first, since the next line moves the body away.
    ledger.models_listed(listed_model_ids(fetched->body));
    answer = FixedAnswer{200, "application/json", std::move(fetched->body)};
    record.upstream_status = 200;
    record.outcome = "completed";
  }
  record.status = answer.status;
  record.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ledger.close(record, caller.secrets);
  return send(connection, head, answer, write_timeout);
}

bool answer_model_union(ClientConnection& connection, const RequestHead& head, const Caller& caller,
                        const std::vector<Upstream>& upstreams, Ledger& ledger, std::chrono::milliseconds write_timeout) {
  RequestRecord record = ledger.open(head, caller.user);
  auto started = std::chrono::steady_clock::now();
  // The merged request can fail on an upstream's own key as well as the caller's, so both kinds
  // are redacted from messages and from the log.
  std::vector<std::string> secrets = caller.secrets;
  for (const Upstream& upstream : upstreams) {
    if (!upstream.key.empty()) secrets.push_back(upstream.key);
  }
  json data = json::array();
  std::set<std::string, std::less<>> seen;
  // The first upstream to list an id owns it: if two list "m1", the later entry is dropped.
  // `owned_by` is overwritten with the relay's name for the upstream.
  auto add = [&](json model, const Upstream& upstream) {
    if (!model.is_object() || !model.contains("id") || !model["id"].is_string()) return;
    if (!seen.insert(model["id"].get<std::string>()).second) return;
    model["owned_by"] = upstream.name;
    data.push_back(std::move(model));
  };
  std::optional<FixedAnswer> answer;
  for (size_t i = 0; i < upstreams.size() && !answer; ++i) {
    const Upstream& upstream = upstreams[i];
    if (upstream.has_fixed_models()) {
      for (const std::string& id : upstream.fixed_model_ids()) add(json{{"id", id}, {"object", "model"}}, upstream);
      continue;
    }
    auto fetched = fetch_document(upstream.models_url, upstream.bearer(caller.forwarded_key), FetchLimits{});
    // A scratch record, so that a later upstream's failure does not mark the whole request as
    // failed.
    RequestRecord failed;
    if (auto failure = list_failure(fetched, secrets, failed)) {
      // The first upstream's failure becomes the whole answer and ends the loop. A later one only
      // shortens the list and leaves a log line.
      if (i == 0) {
        answer = std::move(failure);
        record.upstream_status = failed.upstream_status;
        record.outcome = failed.outcome;
        record.message = failed.message;
      } else {
        log_line(fmt::format("model list of upstream {} left out: {}", upstream.name, failed.message));
      }
      continue;
    }
    std::vector<std::string> ids = listed_model_ids(fetched->body);
    ledger.models_listed(ids);
    upstream.list(std::move(ids));
    // Parsed again because `add` needs the whole model objects, whose other fields are kept, and
    // not just their ids.
    json list = parse_json(fetched->body);
    if (list.is_object() && list.contains("data") && list["data"].is_array()) {
      for (json& model : list["data"]) add(std::move(model), upstream);
    }
  }
  if (!answer) {
    answer = FixedAnswer{200, "application/json", dump(json{{"object", "list"}, {"data", std::move(data)}})};
    record.upstream_status = 200;
    record.outcome = "completed";
  }
  record.status = answer->status;
  // Covers the fetches and the merge, but not the write to the client.
  record.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ledger.close(record, secrets);
  return send(connection, head, *answer, write_timeout);
}

}  // namespace brellix
