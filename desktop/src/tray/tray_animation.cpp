/*
 * Turns the engine's note counter, output meter and job list into a moving tray icon, one time
 * step per call. A cycle first updates the note dot and the sound state from timestamps, then
 * picks leg targets, refreshes the tooltip, eases the legs and hands a frame key to `redraw`,
 * which decides whether a new picture is sent. The last drawn dot, key and tooltip text are kept
 * so that an unchanged result costs no icon call. The legs must be moved before the key is made
 * from them.
 */
#include "tray/tray_animation.hpp"

#include <cmath>
#include <numbers>
#include <thread>

#include "base/text.hpp"
#include "server/server.hpp"
#include "tray/logo_geometry.hpp"

namespace native_engine::tray {
namespace {

using namespace std::chrono_literals;

constexpr auto note_dot_time = 160ms;
constexpr auto sound_hold = 700ms;
constexpr auto leg_redraw_gap = 80ms;
constexpr auto tooltip_period = 500ms;
// A peak must lie above it to count as sound; compared as the 32-bit value the meter gives, so
// that a peak of exactly 0.001 stays silent.
constexpr float silence = 0.001f;
// Time constant of the easing: after 0.6 s about 37 % of the distance to the target is left. A 30
// ms step gives k = exp(-0.05), about 0.951, so a leg covers nearly 5 % of the gap.
constexpr double smoothing_seconds = 0.6;
constexpr double swing_period = 2.8;
constexpr double swing_depth = 7;
// Easing only approaches the rest length, so close enough has to count as there. From 7 units away
// this takes about 3 s (0.6 × ln 140).
constexpr double rest_tolerance = 0.05;
constexpr std::size_t spectrum_bands = 32;
constexpr std::uint32_t rate_when_unknown = 48000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Only references are taken, and the info and meter pointers are dereferenced here, so both must
// already be set.
EngineParts EngineParts::of(server::Shared& engine) {
  return {engine.notes_seen, *engine.audio.info, *engine.audio.meter, engine.jobs};
}

std::string tooltip_text(const std::string& title_line, const std::vector<jobs::JobStatus>& rows) {
  std::string entries;
  for (const auto& row : rows) {
    if (row.state != "running") continue;
    if (!entries.empty()) entries += ", ";
    // nearbyint rounds in the default mode, half to even: 12.5 shows as 12.
    entries += text::fill("{} · {} %", row.title, static_cast<long long>(std::nearbyint(double(row.progress))));
  }
  return entries.empty() ? title_line : text::fill("{} — {}", title_line, entries);
}

TrayAnimation::TrayAnimation(TrayArt art, std::string title_line, std::optional<EngineParts> engine,
                             Guarded<meter::Levels>& last_levels, TrayIconPort& icon, Clock::time_point now)
    : art_(std::move(art)), title_line_(std::move(title_line)), engine_(engine), last_levels_(last_levels),
      icon_(icon), start_(now), last_cycle_(now), last_redraw_(now), last_tooltip_time_(now) {}

// False until the first sound. The hold bridges short gaps, so the swing does not stop between two
// notes.
bool TrayAnimation::sounding(Clock::time_point now) const { return sound_time_ && now - *sound_time_ < sound_hold; }

void TrayAnimation::cycle(Clock::time_point now) {
  if (!engine_) return;

  const auto notes = engine_->notes_seen.load(std::memory_order_relaxed);
  // Any change counts: several notes within one cycle light the dot once, and a note while it is
  // lit restarts the 160 ms.
  if (notes != last_note_count_) {
    note_time_ = now;
    last_note_count_ = notes;
  } else if (note_time_ && now - *note_time_ >= note_dot_time) {
    note_time_.reset();
  }
  const Dot dot = note_time_ ? Dot::on : Dot::off;

  std::uint32_t rate = rate_when_unknown;
  // The guard lives only for this statement, so the info lock is released before the meter is
  // read.
  if (auto info = engine_->info.lock()) rate = (*info)->sample_rate;
  auto levels = engine_->meter.look(rate, spectrum_bands);
  // The peaks must be read before the levels are moved away on the next line.
  if (levels.peak_left > silence || levels.peak_right > silence) sound_time_ = now;
  if (auto last = last_levels_.lock()) **last = std::move(levels);

  const bool sound = sounding(now);
  // Derived from the real elapsed time, so a late cycle moves the legs further and the speed does
  // not depend on the cycle rate.
  const double k = std::exp(-seconds(now - last_cycle_) / smoothing_seconds);
  last_cycle_ = now;

  double left_target = leg_rest;
  double right_target = leg_rest;
  if (sound) {
    const double phase = seconds(now - start_) / swing_period * 2 * std::numbers::pi;
    // Phase 0 gives 18, half a period (1.4 s) gives 11. The right leg follows a quarter period,
    // 0.7 s, behind.
    left_target = leg_rest - swing_depth * (0.5 - 0.5 * std::cos(phase));
    right_target = leg_rest - swing_depth * (0.5 - 0.5 * std::cos(phase - std::numbers::pi / 2));
  }

  update_tooltip(now);

  left_ += (1 - k) * (left_target - left_);
  right_ += (1 - k) * (right_target - right_);

  // Silence is required as well, because a swinging leg also passes through its rest length.
  const bool at_rest = !sound && std::abs(left_ - leg_rest) <= rest_tolerance &&
                       std::abs(right_ - leg_rest) <= rest_tolerance;
  redraw(now, dot, at_rest ? FrameKey::plain_frame() : FrameKey::legs(left_, right_));
}

void TrayAnimation::update_tooltip(Clock::time_point now) {
  if (now - last_tooltip_time_ < tooltip_period) return;
  // Set even when the text turns out unchanged, so the job list is read at most once per period.
  last_tooltip_time_ = now;
  auto tooltip = tooltip_text(title_line_, engine_->jobs.list());
  if (tooltip == last_tooltip_) return;
  if (icon_.exists()) icon_.set_tooltip(tooltip);
  last_tooltip_ = std::move(tooltip);
}

void TrayAnimation::redraw(Clock::time_point now, Dot dot, FrameKey key) {
  // Nothing is drawn at first, so the empty optional differs from either dot and the first frame
  // passes both tests below. A dot change also skips the leg gap, which would swallow much of its
  // 160 ms.
  const bool same_dot = drawn_dot_ == dot;
  if (same_dot && drawn_key_ == key) return;
  if (same_dot && !key.plain && now - last_redraw_ < leg_redraw_gap) return;
  if (!icon_.exists()) return;  // nothing drawn: the next cycle tries again
  last_redraw_ = now;
  // The key only decides whether to draw; the picture uses the exact leg lengths.
  icon_.set_icon(key.plain ? art_.plain(dot) : art_.with_legs(dot, left_, right_));
  drawn_dot_ = dot;
  drawn_key_ = key;
}

void run_tray_animation(std::shared_ptr<server::Shared> engine, std::shared_ptr<Guarded<meter::Levels>> last_levels,
                        std::string title_line, std::shared_ptr<TrayIconPort> icon) {
  auto art = TrayArt::load();
  if (!art) return;  // the icon keeps the full logo it was given at start-up
  std::optional<EngineParts> parts;
  if (engine) parts.emplace(EngineParts::of(*engine));
  // The animation keeps plain references; this function's shared pointers keep their targets alive
  // while the loop runs.
  TrayAnimation animation(std::move(*art), std::move(title_line), parts, *last_levels, *icon, Clock::now());
  while (true) {
    std::this_thread::sleep_for(30ms);
    animation.cycle(Clock::now());
  }
}

}  // namespace native_engine::tray
