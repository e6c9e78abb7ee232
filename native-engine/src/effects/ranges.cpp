// The range kinds ("fadeIn", "fadeOut", "silence", "gainDip"): time-ranged gain envelopes that the
// player multiplies into a strip's output.
#include <algorithm>

#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

bool GainRange::is_range(std::string_view type) noexcept {
  return type == "fadeIn" || type == "fadeOut" || type == "silence" || type == "gainDip";
}

// Gives nothing for a disabled record, a type outside the range kinds or an empty time span, so
// the caller gets only ranges with end after start.
std::optional<GainRange> GainRange::from_spec(const InsertSpec& record) {
  if (!record.enabled || !is_range(record.type)) return std::nullopt;
  auto param = [&](std::string_view name) -> std::optional<float> {
    const auto found = record.params.find(name);
    if (found == record.params.end()) return std::nullopt;
    return found->second;
  };
  GainRange range;
  const std::string_view type = record.type;
  range.kind = type == "fadeIn"    ? RangeKind::fade_in
               : type == "fadeOut" ? RangeKind::fade_out
               : type == "silence" ? RangeKind::silence
                                   : RangeKind::gain_dip;
  // The default end is a fixed time and not a length: a fadeIn with a start of 5 and no end gets
  // the end 3 and is dropped below.
  const double default_end = type == "silence" ? 2.0 : type == "gainDip" ? 4.0 : 3.0;
  range.start = param("startSeconds").value_or(0.0f);
  range.end = param("endSeconds").transform([](float v) { return static_cast<double>(v); }).value_or(default_end);
  // Written as a negation so that a NaN at either end is refused too.
  if (!(range.end > range.start)) return std::nullopt;
  if (range.kind == RangeKind::gain_dip) range.gain = db_to_gain(clamp_to(param("gainDb").value_or(-6.0f), -24.0f, 0.0f));
  return range;
}

float GainRange::gain_at(double t) const noexcept {
  // Both ends belong to the range. Outside it the gain is 1, so a fade-out does not keep later
  // audio silent.
  if (t < start || t > end) return 1.0f;
  const double span = end - start;
  switch (kind) {
    case RangeKind::fade_in:
      return static_cast<float>((t - start) / span);
    case RangeKind::fade_out:
      return static_cast<float>(1.0 - (t - start) / span);
    case RangeKind::silence:
      return 0.0f;
    case RangeKind::gain_dip: {
      // The nearer end sets the ramp. With gain 0.5, at 25 ms from an end, edge is 0.5 and the
      // result 0.75. A dip shorter than 100 ms never reaches its full depth.
      const double edge = std::min(std::min(t - start, end - t) / 0.05, 1.0);  // 50 ms ramps
      return static_cast<float>(1.0 - (1.0 - gain) * edge);
    }
  }
  return 1.0f;
}

// Overlapping ranges multiply, and no ranges give 1.
float range_factor(std::span<const GainRange> ranges, double t) noexcept {
  float factor = 1.0f;
  for (const GainRange& range : ranges) factor *= range.gain_at(t);
  return clamp_to(factor, 0.0f, 1.0f);  // a range that is not finite at both ends can give NaN
}

}  // namespace native_engine::effects
