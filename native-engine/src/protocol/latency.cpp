/*
 * Keeps recent latencies in a ring that record overwrites oldest first and snapshot summarises.
 */
#include "protocol/latency.hpp"

namespace native_engine::latency {

void LatencyWindow::record(float ms) noexcept {
  values_[next_] = ms;
  next_ = (next_ + 1) % values_.size();
  if (filled_ < values_.size()) ++filled_;
  last_ = ms;
  ++count_;
}

NoteLatency LatencyWindow::snapshot() const noexcept {
  if (filled_ == 0) return {};
  float sum = 0;
  float largest = 0;
  // Before the ring first wraps, only slots 0 to filled_ - 1 hold recorded values.
  for (std::size_t i = 0; i < filled_; ++i) {
    sum += values_[i];
    if (values_[i] > largest) largest = values_[i];  // false for NaN, so NaN never wins
  }
  return {last_, sum / static_cast<float>(filled_), largest, count_};
}

}  // namespace native_engine::latency
