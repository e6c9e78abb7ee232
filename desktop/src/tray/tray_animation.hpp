// tray_animation: the tray animation thread's work. Every 30 ms one `cycle` reads the engine (the
// note counter, the output meter, the job board), moves the legs towards their targets (a swing
// between 18 and 11 design units while sound leaves the speakers), lights the note dot for
// 160 ms after each new note, rebuilds the tooltip from the running jobs twice a second, and
// redraws the icon only when the dot or the frame's key changes (leg frames at most every 80 ms).
//
// Threads: one tray animation thread owns a `TrayAnimation`; it reads the engine parts one lock at
// a time and reaches the icon only through `TrayIconPort`. The clock is the caller's: `cycle`
// takes the moment, so tests drive it with a clock of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/meter.hpp"
#include "base/guarded.hpp"
#include "device/engine_info.hpp"
#include "jobs/jobs.hpp"
#include "tray/tray_art.hpp"
#include "tray/tray_port.hpp"

namespace native_engine::server {
class Shared;
}

namespace native_engine::tray {

using Clock = std::chrono::steady_clock;

// The parts of a started engine that the animation reads; they must outlive it.
struct EngineParts {
  const std::atomic<std::uint64_t>& notes_seen;
  Guarded<audio::EngineInfo>& info;
  meter::OutputMeter& meter;
  const jobs::JobBoard& jobs;

  static EngineParts of(server::Shared& engine);
};

// The tooltip: the title line, then " — " and the running jobs as "{title} · {progress} %"
// (rounded half to even) joined by ", ", in the board's order; the title line alone with none.
std::string tooltip_text(const std::string& title_line, const std::vector<jobs::JobStatus>& rows);

class TrayAnimation {
public:
  // `engine` none: the engine did not start, and every cycle does nothing. The last levels and
  // the icon must outlive the animation. `now` is the start of the leg phase.
  TrayAnimation(TrayArt art, std::string title_line, std::optional<EngineParts> engine,
                Guarded<meter::Levels>& last_levels, TrayIconPort& icon, Clock::time_point now);

  // One cycle at `now` (the caller has slept 30 ms before it). Allocates a frame when it redraws.
  void cycle(Clock::time_point now);

  double left_leg() const { return left_; }
  double right_leg() const { return right_; }

private:
  bool sounding(Clock::time_point now) const;
  void update_tooltip(Clock::time_point now);
  void redraw(Clock::time_point now, Dot dot, FrameKey key);

  TrayArt art_;
  std::string title_line_;
  std::optional<EngineParts> engine_;
  Guarded<meter::Levels>& last_levels_;
  TrayIconPort& icon_;

  Clock::time_point start_;
  Clock::time_point last_cycle_;
  Clock::time_point last_redraw_;
  Clock::time_point last_tooltip_time_;
  double left_ = 18;
  double right_ = 18;
  std::optional<Dot> drawn_dot_;
  std::optional<FrameKey> drawn_key_;
  std::string last_tooltip_;
  std::uint64_t last_note_count_ = 0;
  std::optional<Clock::time_point> note_time_;
  std::optional<Clock::time_point> sound_time_;
};

// The tray animation thread's body: loads the art (ends at once when it does not decode), then
// sleeps 30 ms and runs one cycle, for ever. Holds the engine for its whole life.
void run_tray_animation(std::shared_ptr<server::Shared> engine, std::shared_ptr<Guarded<meter::Levels>> last_levels,
                        std::string title_line, std::shared_ptr<TrayIconPort> icon);

}  // namespace native_engine::tray
