// Parameters: the listing (which also records each parameter's plain range), changes from any
// thread, and the automation curves that let the audio thread map plain values without the plug-in.
#include "plugins/vst3/instance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "plugins/vst3/texts.hpp"

namespace native_engine::plugins::vst3 {

namespace {
// Step j stands at j / 511, so the first point is exactly 0 and the last exactly 1, and both ends
// of the plug-in's range are sampled.
constexpr std::int32_t kCurvePoints = 512;
}

std::vector<ParamInfo> Instance::params() {
  // An empty answer from on_main means that the listing did not run; the caller then gets an empty
  // list, as with a plug-in that has no controller.
  return on_main([this] { return params_main(); }).value_or(std::vector<ParamInfo>{});
}

void Instance::set_param(std::uint32_t id, float value) {
  if (!std::isfinite(value)) return;
  // The audio thread cannot wait for the main thread, so it maps the value itself from the curves
  // and ranges that main-thread calls recorded earlier.
  if (on_audio_thread()) return set_param_rt(id, value);
  on_main([&] { set_param_main(id, value); });
}

void Instance::prepare_automation(std::uint32_t id) {
  on_main([&] { prepare_automation_main(id); });
}

std::vector<ParamInfo> Instance::params_main() {
  auto* controller = parts_.controller.get();
  if (!controller) return {};
  std::vector<ParamInfo> listed;
  const auto count = controller->vtbl->getParameterCount(controller);
  for (std::int32_t index = 0; index < count; ++index) {
    abi::ParameterInfo info{};
    if (controller->vtbl->getParameterInfo(controller, index, &info) != abi::kResultOk) continue;
    // A skipped parameter gets no range either, so set_param_rt can map it only if a curve was
    // prepared for its id.
    if (info.flags & (abi::kIsReadOnly | abi::kIsHidden)) continue;
    auto plain = [&](double normalized) {
      return static_cast<float>(controller->vtbl->normalizedParamToPlain(controller, info.id, normalized));
    };
    const Range range{plain(0.0), plain(1.0)};
    // This is the fallback set_param_rt uses for an id without a curve. A parameter that was never
    // listed has no range, and its changes from the audio thread are then dropped. Listing again
    // overwrites the range.
    if (auto ranges = ranges_.lock()) (**ranges)[info.id] = range;
    listed.push_back(ParamInfo{info.id, text16(info.title), range.min, range.max, plain(info.defaultNormalizedValue),
                               plain(controller->vtbl->getParamNormalized(controller, info.id)), text16(info.units)});
  }
  return listed;
}

void Instance::set_param_main(std::uint32_t id, float value) {
  auto* controller = parts_.controller.get();
  if (!controller) return;
  const double mapped = controller->vtbl->plainParamToNormalized(controller, id, value);
  if (std::isnan(mapped)) return;  // the plug-in's mapping gave no value
  // The NaN test has to come before this: comparisons with NaN are false, so clamp would pass it
  // through unchanged.
  const double normalized = std::clamp(mapped, 0.0, 1.0);
  // The controller only keeps its own view of the value; the ring entry pushed next is what
  // carries the change to the processor in a later process call.
  controller->vtbl->setParamNormalized(controller, id, normalized);
  (void)parts_.param_changes->push(ParamChange{id, normalized});
}

// Never waits: a busy or broken lock drops this one change.
void Instance::set_param_rt(std::uint32_t id, float value) noexcept {
  if (!std::isfinite(value)) return;
  std::optional<double> normalized;
  // The curve is tried first because it follows the plug-in's own mapping, which need not be
  // linear. If it is missing or its lock is busy, normalized stays empty and the straight line
  // over the range takes over.
  if (auto curves = curves_.try_lock()) {
    if (auto found = (*curves)->find(id); found != (*curves)->end()) normalized = curve_value(found->second, value);
  }
  if (!normalized) {
    auto ranges = ranges_.try_lock();
    if (!ranges) return;
    auto found = (*ranges)->find(id);
    if (found == (*ranges)->end()) return;
    const auto [min, max] = found->second;
    // With a range of -60 to 6, a value of -27 gives 33 / 66 = 0.5, and 20 gives about 1.21, which
    // becomes 1 below. An empty range divides by zero here, but the max > min test then discards
    // the ratio.
    const float ratio = (value - min) / (max - min);
    normalized = max > min && ratio > 0.0f ? std::min(ratio, 1.0f) : 0.0f;  // NaN takes 0
  }
  (void)parts_.param_changes->try_push_rt(ParamChange{id, *normalized});
}

// Interpolates linearly between the two points around the value and holds the end values outside
// them. It relies on the order prepare_automation_main leaves. With points (0, 0), (10, 0.5), (30,
// 1), a plain 15 lies a quarter of the way from 10 to 30 and gives 0.625.
double Instance::curve_value(const Curve& curve, float plain) noexcept {
  if (curve.empty()) return 0;
  // NaN takes the first point, as a value at or below it: no point lies before the search's start.
  if (!(plain > curve.front().plain)) return curve.front().normalized;
  if (plain >= curve.back().plain) return curve.back().normalized;
  // The two end tests leave only values past the first point and short of the last, so above is
  // neither begin nor end and the point before it exists.
  const auto above = std::lower_bound(curve.begin(), curve.end(), plain,
                                      [](const CurvePoint& point, float v) { return point.plain < v; });
  const auto& hi = *above;
  const auto& lo = *(above - 1);
  // The search already puts lo below the value, so this fails only when hi's plain value is NaN;
  // its normalized value is used before NaN can reach the ratio.
  if (!(lo.plain < hi.plain)) return hi.normalized;
  const float ratio = (plain - lo.plain) / (hi.plain - lo.plain);
  return lo.normalized + ratio * (hi.normalized - lo.normalized);
}

void Instance::prepare_automation_main(std::uint32_t id) {
  auto* controller = parts_.controller.get();
  if (!controller) return;
  Curve curve;
  curve.reserve(kCurvePoints);
  for (std::int32_t j = 0; j < kCurvePoints; ++j) {
    const double normalized = static_cast<double>(j) / (kCurvePoints - 1);
    curve.push_back({static_cast<float>(controller->vtbl->normalizedParamToPlain(controller, id, normalized)), normalized});
  }
  // Sorted by plain value in the floats' total order (NaN included), ties by normalized value.
  auto total_order = [](float a, float b) {
    // Flipping the lower 31 bits of negatives makes integer order match float order: -2.0 becomes
    // 0xBFFFFFFF and -1.0 becomes 0xC07FFFFF, which is larger as a signed number. A plain < would
    // give the sort no valid order once a NaN is present.
    auto key = [](float f) {
      const auto bits = std::bit_cast<std::int32_t>(f);
      return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
    };
    return key(a) < key(b);
  };
  // Sorting lets a falling mapping be searched too: if normalized 0 to 1 means plain 100 to 0, the
  // curve runs from (0, 1) to (100, 0).
  std::stable_sort(curve.begin(), curve.end(), [&](const CurvePoint& a, const CurvePoint& b) {
    if (total_order(a.plain, b.plain)) return true;
    if (total_order(b.plain, a.plain)) return false;
    return a.normalized < b.normalized;
  });
  // Each plain value keeps its lowest normalized value.
  curve.erase(std::unique(curve.begin(), curve.end(),
                          [](const CurvePoint& kept, const CurvePoint& next) { return kept.plain == next.plain; }),
              curve.end());
  // The curve is finished before the lock is taken, so the lock is held only for the move and the
  // audio thread's try_lock seldom finds it busy.
  if (auto curves = curves_.lock()) (**curves)[id] = std::move(curve);
}

}  // namespace native_engine::plugins::vst3
