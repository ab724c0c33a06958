#include "ledger.h"

#include <random>

#include <fmt/format.h>

namespace brellix {

namespace {

// How long a successful upstream answer keeps the relay ready without asking again.
constexpr auto ready_memory = std::chrono::seconds(60);

std::string request_id() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return fmt::format("{:08x}", engine());
}

}  // namespace

RequestRecord Ledger::open(const RequestHead& head, std::string_view user) const {
  RequestRecord record;
  record.user = !user.empty() ? user : callers_.unknown_user();
  record.id = request_id();
  // A head cut short by a parse error or a deadline may have no method yet.
  record.method = head.method.empty() ? "-" : head.method;
  // Without the query: a client may put a key there, and nothing the relay serves reads one.
  record.path = head.path();
  record.session = head.value("session-id");
  return record;
}

void Ledger::close(const RequestRecord& record, const std::vector<std::string>& secrets) {
  log_request(record, secrets);
  finished(record);
}

void Ledger::finished(const RequestRecord& record) {
  metrics_.record(record);
  if (record.upstream_status != 0) upstream_answered();
}

void Ledger::upstream_answered() {
  upstream_answered_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

bool Ledger::upstream_recently_answered() const {
  auto at = upstream_answered_at_.load();
  if (at == 0) return false;
  auto when = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  return std::chrono::steady_clock::now() - when < ready_memory;
}

}  // namespace brellix
