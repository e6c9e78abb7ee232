// The memory budget of one SF3 conversion: what the new sample points and the memory holding them
// may still take, shared by the decoding threads, and the refusals past it.
//
// Threads: one budget per conversion, taken from by all its decoding threads at once (lock-free);
// allocates nothing but a refusal's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace native_engine::sf3 {

// "The SoundFont is too large": the refusal of a file past its size limit.
extern const std::string too_large;

// The refusal of a bank that needs more than `memory` bytes.
std::string needs_more_memory(std::uint64_t memory);

// Every point is held twice at most (its decoded block and then the bank, or the bank and the file
// written from it), so a point of capacity costs 4 bytes.
inline constexpr std::uint64_t bytes_per_point = 4;

// What the conversion may still take, shared by the decoding threads: points of the new sample
// data (the file's size) and the memory that holds them. Every point is held twice at most (its
// decoded block and then the bank, or the bank and the file written from it), so a point of
// capacity costs 4 bytes. Lock-free; the first refusal ends every thread's work.
class Budget {
public:
  // What a take that does not fit does: refuses the bank, or only tells (a take that is only
  // worth making when there is room).
  enum class Short { refuse, tell };

  Budget(std::uint64_t most_points, std::uint64_t memory) noexcept : most_points_(most_points), memory_limit_(memory) {}

  bool take_points(std::uint64_t count, Short when = Short::refuse) noexcept {
    return take(points_, count, most_points_, when == Short::refuse ? Refusal::file : Refusal::none);
  }
  bool take_memory(std::uint64_t bytes, Short when = Short::refuse) noexcept {
    return take(memory_, bytes, memory_limit_, when == Short::refuse ? Refusal::memory : Refusal::none);
  }

  bool refused() const noexcept { return refusal_.load(std::memory_order_relaxed) != Refusal::none; }
  std::string refusal_text() const;

private:
  enum class Refusal { none, file, memory };

  bool take(std::atomic<std::uint64_t>& used, std::uint64_t amount, std::uint64_t limit, Refusal why) noexcept;

  const std::uint64_t most_points_, memory_limit_;
  std::atomic<std::uint64_t> points_{0}, memory_{0};
  std::atomic<Refusal> refusal_{Refusal::none};
};

}  // namespace native_engine::sf3
