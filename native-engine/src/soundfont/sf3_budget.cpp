/*
 * Keeps the shared counts within their limits while several decoding threads take from them, and
 * turns the first recorded reason into the refusal's text.
 */
#include "soundfont/sf3_budget.hpp"

#include "base/text.hpp"

namespace native_engine::sf3 {

const std::string too_large = "The SoundFont is too large";

std::string needs_more_memory(std::uint64_t memory) {
  return text::fill("The SoundFont needs more memory than the engine gives a bank ({} MiB)", memory >> 20);
}

std::string Budget::refusal_text() const {
  return refusal_.load(std::memory_order_relaxed) == Refusal::file ? too_large : needs_more_memory(memory_limit_);
}

bool Budget::take(std::atomic<std::uint64_t>& used, std::uint64_t amount, std::uint64_t limit, Refusal why) noexcept {
  auto now = used.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids a wrapping sum: with a limit of 100 and 90 used, 11 fails because 90 >
    // 89.
    if (amount > limit || now > limit - amount) {
      auto none = Refusal::none;
      // Succeeds only from none, so later refusals leave the first in place.
      if (why != Refusal::none) refusal_.compare_exchange_strong(none, why, std::memory_order_relaxed);
      return false;
    }
  } while (!used.compare_exchange_weak(now, now + amount, std::memory_order_relaxed));
  return true;
}

}  // namespace native_engine::sf3
