#include "relay_metrics.h"

// prometheus-cpp (packaged on Debian and Homebrew) keeps the series and writes the text format,
// escaping label values as the format requires; its own HTTP server is not used, since /metrics
// is served by the relay's connection loop on a listener of its own.
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "text.h"

namespace brellix {

namespace {

// A caller chooses the model id, so the ids a relay has seen could grow without end; past this
// many, further ids count under "other".
constexpr size_t max_models = 100;
constexpr size_t max_label_bytes = 200;
// Ids of listed models kept; a provider lists hundreds at most.
constexpr size_t max_listed = 10000;

// Label values are UTF-8 text; the serializer escapes quotes, backslashes and line feeds. A byte
// that is not UTF-8 would make the whole page unreadable to a scraper: it becomes U+FFFD. Control
// characters are replaced, and a long id is cut at a character boundary.
std::string label_text(std::string_view text) {
  if (text.size() > max_label_bytes) {
    size_t cut = max_label_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string out = varnel::is_valid_utf8(text) ? std::string(text) : varnel::display(text);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) c = '?';
  }
  return out;
}

const prometheus::Histogram::BucketBoundaries duration_buckets = {0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600};
const prometheus::Histogram::BucketBoundaries first_token_buckets = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60};

}  // namespace

struct RelayMetrics::Families {
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter().Name("brellix_requests_total").Help("Requests answered, by caller, model and outcome.").Register(registry);
  prometheus::Family<prometheus::Counter>& tokens =
      prometheus::BuildCounter()
          .Name("brellix_tokens_total")
          .Help("Tokens the upstream reported, by caller, model and kind (input, cached, output, reasoning).")
          .Register(registry);
  prometheus::Family<prometheus::Histogram>& duration = prometheus::BuildHistogram()
                                                            .Name("brellix_request_duration_seconds")
                                                            .Help("Time from a model request to its end, by model.")
                                                            .Register(registry);
  prometheus::Family<prometheus::Histogram>& first_token =
      prometheus::BuildHistogram()
          .Name("brellix_first_token_seconds")
          .Help("Time from a model request to the upstream's first output, by model.")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& upstream_errors =
      prometheus::BuildCounter().Name("brellix_upstream_errors_total").Help("Upstream answers with an error status.").Register(registry);
  prometheus::Family<prometheus::Gauge>& streams =
      prometheus::BuildGauge().Name("brellix_open_streams").Help("Response streams open now.").Register(registry);
  prometheus::Family<prometheus::Gauge>& connections =
      prometheus::BuildGauge().Name("brellix_open_connections").Help("Client connections open now.").Register(registry);
  prometheus::Family<prometheus::Gauge>& build =
      prometheus::BuildGauge().Name("brellix_build_info").Help("The relay's version; always 1.").Register(registry);
  prometheus::Family<prometheus::Counter>& attempts =
      prometheus::BuildCounter()
          .Name("brellix_attempts_total")
          .Help("Tries at an upstream, on a relay with several, by upstream, model and result.")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& fallbacks =
      prometheus::BuildCounter()
          .Name("brellix_fallbacks_total")
          .Help("Requests answered by another upstream than their first, by the two and the first one's failure.")
          .Register(registry);
  prometheus::Family<prometheus::Gauge>& shared_state =
      prometheus::BuildGauge()
          .Name("brellix_shared_state_up")
          .Help("Whether the limits' and budgets' shared counts (--redis) answer: 1, or 0 while they are counted nowhere.")
          .Register(registry);
  prometheus::Family<prometheus::Gauge>& budget_used =
      prometheus::BuildGauge()
          .Name("brellix_budget_used_ratio")
          .Help("The share of a caller's token budget (tokens_day, tokens_month) spent, by caller and window.")
          .Register(registry);
  prometheus::Gauge* shared_state_gauge = nullptr;
  /// The attempt and fallback series, by their labels, found once and kept as the others are; under
  /// `series_mutex`.
  std::map<std::array<std::string, 3>, prometheus::Counter*> attempt_series;
  std::map<std::array<std::string, 3>, prometheus::Counter*> fallback_series;
  prometheus::Counter& counter_for(std::map<std::array<std::string, 3>, prometheus::Counter*>& kept,
                                   prometheus::Family<prometheus::Counter>& family,
                                   std::array<std::string, 3> labels, const std::array<const char*, 3>& names) {
    auto [at, fresh] = kept.try_emplace(labels, nullptr);
    if (fresh) {
      at->second = &family.Add({{names[0], labels[0]}, {names[1], labels[1]}, {names[2], labels[2]}});
    }
    return *at->second;
  }
  prometheus::Gauge& streams_gauge = streams.Add({});
  prometheus::Gauge& connections_gauge = connections.Add({});
  std::atomic<int> open_streams{0};

  // The series one caller's requests for one model count into, found once and kept: the library's
  // Family::Add builds a label map and a new metric on every call, even for a series it has, and
  // that was most of a request's allocations.
  struct Series {
    std::array<prometheus::Counter*, 4> tokens{};
    prometheus::Histogram* duration = nullptr;
    prometheus::Histogram* first_token = nullptr;
    /// By outcome: a handful of fixed words.
    std::vector<std::pair<std::string, prometheus::Counter*>> requests;
  };
  static constexpr const char* token_kinds[] = {"input", "cached", "output", "reasoning"};

  prometheus::Family<prometheus::Gauge>& model_labels =
      prometheus::BuildGauge()
          .Name("brellix_model_labels")
          .Help("Model label values in use; past the limit, further models count as model=\"other\".")
          .Register(registry);
  prometheus::Gauge& model_labels_used = model_labels.Add({{"kind", "used"}});

  std::mutex series_mutex;
  std::set<std::string, std::less<>> models;
  /// Model ids an upstream's list named: they may have a label before they answer.
  std::set<std::string, std::less<>> listed;
  /// By user label, then by model label; both bounded: the users by the keys file, the models by
  /// `max_models`.
  std::map<std::string, std::map<std::string, Series, std::less<>>, std::less<>> series;

  // The label of a model id; under `series_mutex`. Callers choose the ids they send, so an id has
  // a label of its own only once the upstream has shown it is real: by listing it, or by answering
  // a request for it. Made-up ids count as "other" and cannot use up the labels.
  std::string model_label(std::string_view model, bool answered) {
    std::string text = label_text(model);
    if (models.contains(text)) return text;
    if (!answered && !listed.contains(model)) return "other";
    if (models.size() >= max_models) return "other";
    models.insert(text);
    model_labels_used.Set(static_cast<double>(models.size()));
    return text;
  }

  // Each series is made on its first use, so that the exposition shows none that never counted.
  // These are called under `series_mutex`.
  prometheus::Counter& tokens_for(Series& s, size_t kind, const std::string& user, const std::string& model) {
    if (s.tokens[kind] == nullptr) s.tokens[kind] = &tokens.Add({{"user", user}, {"model", model}, {"kind", token_kinds[kind]}});
    return *s.tokens[kind];
  }
  prometheus::Histogram& duration_for(Series& s, const std::string& model) {
    if (s.duration == nullptr) s.duration = &duration.Add({{"model", model}}, duration_buckets);
    return *s.duration;
  }
  prometheus::Histogram& first_token_for(Series& s, const std::string& model) {
    if (s.first_token == nullptr) s.first_token = &first_token.Add({{"model", model}}, first_token_buckets);
    return *s.first_token;
  }

  prometheus::Counter& requests_for(Series& s, const std::string& user, const std::string& model,
                                    std::string_view outcome) {
    for (auto& [known, counter] : s.requests) {
      if (known == outcome) return *counter;
    }
    std::string label = label_text(outcome);
    auto& counter = requests.Add({{"user", user}, {"model", model}, {"outcome", label}});
    s.requests.emplace_back(std::string(outcome), &counter);
    return counter;
  }
};

RelayMetrics::RelayMetrics(std::string_view version) : families_(std::make_unique<Families>()) {
  families_->build.Add({{"version", std::string(version)}}).Set(1);
  families_->model_labels.Add({{"kind", "limit"}}).Set(static_cast<double>(max_models));
}

void RelayMetrics::list_models(const std::vector<std::string>& ids) {
  Families& f = *families_;
  std::lock_guard lock(f.series_mutex);
  // A list is bounded by what the relay reads of it; this bounds what it keeps across lists.
  for (const std::string& id : ids) {
    if (f.listed.size() >= max_listed) break;
    f.listed.insert(id);
  }
}

RelayMetrics::~RelayMetrics() = default;

std::atomic<int>& RelayMetrics::open_streams() { return families_->open_streams; }

void RelayMetrics::record(const RequestRecord& record) {
  Families& f = *families_;
  {
    std::lock_guard lock(f.series_mutex);
    std::string user = label_text(record.user);
    std::string model = f.model_label(record.model, record.outcome == "completed");
    Families::Series& series = f.series[user][model];
    f.requests_for(series, user, model, record.outcome).Increment();
    if (record.usage) {
      const Usage& usage = *record.usage;
      const int64_t counts[] = {usage.input, usage.cached, usage.output, usage.reasoning};
      for (size_t i = 0; i < series.tokens.size(); ++i) {
        f.tokens_for(series, i, user, model).Increment(static_cast<double>(counts[i]));
      }
    }
    if (record.method == "POST" && record.status == 200) {
      f.duration_for(series, model).Observe(static_cast<double>(record.duration_ms) / 1000.0);
    }
    if (record.first_token_ms >= 0) {
      f.first_token_for(series, model).Observe(static_cast<double>(record.first_token_ms) / 1000.0);
    }
  }
  if (record.upstream_status >= 400) {
    f.upstream_errors.Add({{"status", std::to_string(record.upstream_status)}}).Increment();
  }
  if (record.attempts.empty()) return;
  // Upstream names come from the routes file and results from a fixed set: both bounded.
  std::lock_guard lock(f.series_mutex);
  for (const AttemptRecord& attempt : record.attempts) {
    std::string result = attempt.status == 200 ? "ok"
                         : attempt.status != 0 ? std::to_string(attempt.status)
                                               : label_text(attempt.failure);
    f.counter_for(f.attempt_series, f.attempts,
                  {label_text(attempt.upstream), f.model_label(attempt.model, attempt.status == 200), result},
                  {"upstream", "model", "result"})
        .Increment();
  }
  if (record.attempts.front().upstream != record.upstream) {
    f.counter_for(f.fallback_series, f.fallbacks,
                  {label_text(record.attempts.front().upstream), label_text(record.upstream), label_text(record.fallback_reason)},
                  {"from", "to", "reason"})
        .Increment();
  }
}

void RelayMetrics::shared_state_up(bool up) {
  Families& f = *families_;
  std::lock_guard lock(f.series_mutex);
  // Added on the first word of it: a relay without shared counts shows no such series.
  if (f.shared_state_gauge == nullptr) f.shared_state_gauge = &f.shared_state.Add({});
  f.shared_state_gauge->Set(up ? 1 : 0);
}

void RelayMetrics::budget_used(std::string_view user, std::string_view window, double ratio) {
  Families& f = *families_;
  std::lock_guard lock(f.series_mutex);
  // Callers with a budget alone, two windows each: the keys file bounds the series.
  f.budget_used.Add({{"user", std::string(user)}, {"window", std::string(window)}}).Set(ratio);
}

std::string RelayMetrics::exposition(size_t open_connections) {
  Families& f = *families_;
  f.streams_gauge.Set(f.open_streams.load());
  f.connections_gauge.Set(static_cast<double>(open_connections));
  return prometheus::TextSerializer().Serialize(f.registry.Collect());
}

}  // namespace brellix
