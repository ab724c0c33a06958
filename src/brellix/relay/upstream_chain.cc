#include "upstream_chain.h"

namespace brellix {

UpstreamChain::UpstreamChain(const std::vector<Upstream>& upstreams)
    : upstreams_(upstreams), cool_until_(upstreams.size()) {
  for (size_t i = 0; i < upstreams.size(); ++i) {
    if (upstreams[i].role == UpstreamRole::LongContext) {
      long_context_ = i;
      break;
    }
  }
}

size_t UpstreamChain::home(std::string_view model) const {
  // The primary first: a model two upstreams serve stays where it would go without the others.
  for (size_t i = 0; i < upstreams_.size(); ++i) {
    if (upstreams_[i].serves(model)) return i;
  }
  return 0;
}

std::vector<size_t> UpstreamChain::order(size_t home, Clock::time_point now) const {
  std::vector<size_t> chain{home};
  for (size_t i = 0; i < upstreams_.size(); ++i) {
    if (i != home && upstreams_[i].role == UpstreamRole::Fallback) chain.push_back(i);
  }
  std::lock_guard lock(mutex_);
  std::vector<size_t> ready;
  for (size_t i : chain) {
    if (cool_until_[i] <= now) ready.push_back(i);
  }
  if (!ready.empty()) return ready;
  size_t soonest = chain.front();
  for (size_t i : chain) {
    if (cool_until_[i] < cool_until_[soonest]) soonest = i;
  }
  return {soonest};
}

void UpstreamChain::cool(size_t upstream, std::chrono::milliseconds cooling, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  cool_until_[upstream] = std::max(cool_until_[upstream], now + cooling);
}

bool UpstreamChain::cooling(size_t upstream, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return cool_until_[upstream] > now;
}

}  // namespace brellix
