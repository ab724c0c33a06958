#include "ledger.h"

#include <algorithm>
#include <random>
#include <ranges>

#include <fmt/format.h>

namespace brellix {

namespace {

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
  record.client = client_of(head);
  return record;
}

std::string Ledger::client_of(const RequestHead& head) const {
  auto trusted = [this](std::string_view address) {
    return std::ranges::find(trusted_proxies_, address) != trusted_proxies_.end();
  };
  if (head.peer.empty() || !trusted(head.peer)) return head.peer;
  // Each proxy appends the address it heard from; the last ones a client cannot have forged.
  std::string_view client = head.peer;
  for (const auto& [name, value] : head.headers | std::views::reverse) {
    if (name != "x-forwarded-for") continue;
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = list.rfind(',');
      std::string_view hop = comma == std::string_view::npos ? list : list.substr(comma + 1);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
      while (hop.starts_with(' ') || hop.starts_with('\t')) hop.remove_prefix(1);
      while (hop.ends_with(' ') || hop.ends_with('\t')) hop.remove_suffix(1);
      if (hop.empty()) continue;
      client = hop;
      if (!trusted(hop)) return std::string(client);
    }
  }
  return std::string(client);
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

bool Ledger::upstream_answered_within(std::chrono::steady_clock::duration age) const {
  auto at = upstream_answered_at_.load();
  if (at == 0) return false;
  auto when = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  return std::chrono::steady_clock::now() - when < age;
}

}  // namespace brellix
