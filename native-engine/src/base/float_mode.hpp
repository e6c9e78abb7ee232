// float_mode: the floating-point mode audio is computed in. Flush-to-zero and denormals-are-zero
// keep subnormal numbers (the last of every decaying tail) from running slowly on x86, and they
// change results slightly, so everything that renders audio uses the same mode: the audio thread
// for good, the offline mix for the time it renders, so that a mix matches what plays live.
//
// Threads: each call acts on the calling thread's own mode only. Never waits or allocates.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace native_engine::float_mode {

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::uint32_t flush_bits = 0x8040;  // flush-to-zero and denormals-are-zero
#else
inline constexpr std::uint32_t flush_bits = 0;
#endif

// The calling thread's floating-point control word; 0 where there is none to read.
inline std::uint32_t current() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  return _mm_getcsr();
#else
  return 0;
#endif
}

// Flushes subnormal numbers to zero on the calling thread from now on. Audio thread.
inline void flush_denormals() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_setcsr(_mm_getcsr() | flush_bits);
#endif
}

// The audio thread's mode for its lifetime; the thread's own mode comes back after.
class Flushed {
public:
  Flushed() noexcept : saved_(current()) { flush_denormals(); }
  ~Flushed() {
#if defined(__x86_64__) || defined(_M_X64)
    _mm_setcsr(saved_);
#endif
  }
  Flushed(const Flushed&) = delete;
  Flushed& operator=(const Flushed&) = delete;

private:
  std::uint32_t saved_;
};

}  // namespace native_engine::float_mode
