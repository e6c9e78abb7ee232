/*
 * Works out the heap memory an insert will need by repeating the sizing arithmetic of
 * `Insert::build` with the same type lookup, rounding and length constants. A buffer added or
 * resized there has to be matched here, or the estimate drifts from what is allocated.
 */
#include "effects/insert_memory.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/dsp_sizes.hpp"
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {
namespace {

// A `dsp::DelayLine` of this capacity: max(capacity, 4) + 2 floats.
std::size_t line_bytes(std::size_t capacity) noexcept { return sizeof(float) * (std::max<std::size_t>(capacity, 4) + 2); }

}  // namespace

std::size_t insert_build_bytes(const InsertSpec& record, unsigned sample_rate) noexcept {
  const TypeRow* row = row_of(record.type);
  const auto seconds = [&](double s) { return static_cast<std::size_t>(s * sample_rate); };
  switch (row ? row->type : Insert::Type::pass_through) {
    case Insert::Type::compressor:
    case Insert::Type::limiter: {
      // At 48000 Hz: 288 + 4 + 128 = 420 frames, so 422 floats or 1688 bytes a line, 3376 for both
      // channels.
      const auto look_ahead = static_cast<std::size_t>(std::lround(look_ahead_seconds * sample_rate));
      return 2 * line_bytes(look_ahead + 4 + chunk_frames);
    }
    case Insert::Type::reverb: {
      // Normalised as in `build`, so defaults and clamping give the same impulse length.
      const auto params = normalise(record.type, record.params);
      const auto length = dsp::reverb_impulse_length(params[0], params[1], sample_rate);
      // The impulse lives until its convolver is made from it.
      return dsp::convolver_bytes(length) + 2 * sizeof(float) * length;
    }
    case Insert::Type::delay: return line_bytes(seconds(echo_line_seconds));
    case Insert::Type::chorus:
    case Insert::Type::flanger: return 2 * line_bytes(seconds(modulated_line_seconds));
    // Equaliser, gate and phaser keep their state in arrays inside the `Insert` itself.
    default: return 0;
  }
}

}  // namespace native_engine::effects
