// Rendering one block of a player: lanes into the master and the buses, buses into the master,
// the master into the caller's output. Runs on the thread that owns the player; allocates nothing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "project/player/clip_reader.hpp"
#include "project/player/project_player.hpp"

namespace native_engine::project {
namespace {

constexpr float half_pi = std::numbers::pi_v<float> / 2.0f;
constexpr float quarter_pi = std::numbers::pi_v<float> / 4.0f;

enum class PanLaw : std::uint8_t { balance, equal_power };

struct Panned {
  float left;
  float right;
};

// The pan law's gains for one pan value. A lane's pan rarely moves, so the sine and cosine of the
// last value are kept and computed again only when the value changes (the results are the same).
class PanGains {
  // Calls visit with the law's frame formula for this pan (after `angle_rt`).
  template <class Visit>
  auto with_law(float pan, Visit&& visit) const noexcept {
    const float c = cos_, s = sin_;
    if (law_ == PanLaw::equal_power) return visit([c, s](float l, float r) noexcept { return Panned{l * c, r * s}; });
    if (pan <= 0.0f) return visit([c, s](float l, float r) noexcept { return Panned{l + r * c, r * s}; });
    return visit([c, s](float l, float r) noexcept { return Panned{l * c, r + l * s}; });
  }

 public:
  explicit PanGains(PanLaw law) noexcept : law_(law) {}

  Panned apply_rt(float left, float right, float pan) noexcept {
    angle_rt(pan);
    return with_law(pan, [&](auto pan_frame) noexcept { return pan_frame(left, right); });
  }

  // `apply_rt` over a run of frames that all have the same pan: each panned frame is added to
  // to_left and to_right and kept in out_left and out_right. The same values, in one loop without
  // a branch per frame; the six runs do not overlap.
  void add_rt(const float* __restrict left, const float* __restrict right, float* __restrict to_left,
              float* __restrict to_right, float* __restrict out_left, float* __restrict out_right,
              std::size_t count, float pan) noexcept {
    angle_rt(pan);
    with_law(pan, [&](auto pan_frame) noexcept {
      for (std::size_t k = 0; k < count; ++k) {
        const Panned out = pan_frame(left[k], right[k]);
        to_left[k] += out.left;
        to_right[k] += out.right;
        out_left[k] = out.left;
        out_right[k] = out.right;
      }
    });
  }

 private:
  void angle_rt(float pan) noexcept {
    if (pan == pan_) return;
    pan_ = pan;
    const float a = law_ == PanLaw::equal_power ? (pan + 1.0f) * quarter_pi
                    : pan <= 0.0f               ? (pan + 1.0f) * half_pi
                                                : pan * half_pi;
    cos_ = std::cos(a);
    sin_ = std::sin(a);
  }

  PanLaw law_;
  float pan_ = std::numeric_limits<float>::quiet_NaN();  // none computed yet
  float cos_ = 0.0f;
  float sin_ = 0.0f;
};

// A lane's sub-block into the master and its sends while its pan and send smoothers are settled:
// the per-frame mix with every level held, as loops over the frames.
void mix_out_settled_rt(LanePlay& lane, Strip& master, std::vector<BusPlay>& buses, PanGains& pan_gains,
                        std::size_t from, std::size_t count, std::size_t send_count) noexcept {
  float out_left[ProjectPlayer::control_frames];
  float out_right[ProjectPlayer::control_frames];
  pan_gains.add_rt(lane.strip.left.data() + from, lane.strip.right.data() + from, master.left.data() + from,
                   master.right.data() + from, out_left, out_right, count, clamp_pan(lane.pan_smoother.current));
  for (std::size_t j = 0; j < send_count; ++j) {
    const float c = lane.send_smoothers[j].current;
    if (!(c > 0.0f)) continue;
    Strip& bus = buses[j].strip;
    for (std::size_t k = 0; k < count; ++k) {
      bus.left[from + k] += out_left[k] * c;
      bus.right[from + k] += out_right[k] * c;
    }
  }
}

// Adds the first min(block frames, frames) frames of an interleaved stereo block to a strip. The
// block comes from outside the strip's own processing: a sample that is not finite counts as 0.
void add_block_rt(Strip& strip, std::span<const float> block, std::size_t frames) noexcept {
  const std::size_t count = std::min(block.size() / 2, frames);
  if (dsp::all_finite(block.first(2 * count))) {
    for (std::size_t k = 0; k < count; ++k) {
      strip.left[k] += block[2 * k];
      strip.right[k] += block[2 * k + 1];
    }
    return;
  }
  for (std::size_t k = 0; k < count; ++k) {
    strip.left[k] += std::isfinite(block[2 * k]) ? block[2 * k] : 0.0f;
    strip.right[k] += std::isfinite(block[2 * k + 1]) ? block[2 * k + 1] : 0.0f;
  }
}

// The strip's first `frames` frames become the interleaved stereo block, as clearing them and
// adding the block would leave them (x + 0 is the sum with a cleared sample: -0 becomes +0), in
// one pass instead of two. The block holds at least `frames` frames.
void set_block_rt(Strip& strip, std::span<const float> block, std::size_t frames) noexcept {
  for (std::size_t k = 0; k < frames; ++k) {
    strip.left[k] = block[2 * k] + 0.0f;
    strip.right[k] = block[2 * k + 1] + 0.0f;
  }
}

// left[k] and right[k] times the smoother's value, stepped once per frame; a settled smoother's
// one value for all frames.
void scale_rt(Smoother& smoother, float* left, float* right, std::size_t count) noexcept {
  if (smoother.settled()) {
    const float g = smoother.current;
    for (std::size_t k = 0; k < count; ++k) {
      left[k] *= g;
      right[k] *= g;
    }
    return;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const float g = smoother.step_rt();
    left[k] *= g;
    right[k] *= g;
  }
}

// The strip's inserts over frames [from, from + count), then its ranges at their frame times.
void process_strip_rt(Strip& strip, std::size_t from, std::size_t count, double time, double rate) noexcept {
  const std::span<float> left = std::span(strip.left).subspan(from, count);
  const std::span<float> right = std::span(strip.right).subspan(from, count);
  for (effects::Insert& insert : strip.inserts) insert.process(left, right);
  if (strip.ranges.empty()) return;
  for (std::size_t k = 0; k < count; ++k) {
    const float g =
        std::clamp(effects::range_factor(strip.ranges, time + static_cast<double>(k) / rate), 0.0f, 1.0f);
    left[k] *= g;
    right[k] *= g;
  }
}

void apply_automation_rt(LanePlay& lane, const Automation& automation, double time, float& gain,
                         float& pan) noexcept {
  const float v = std::clamp(automation.value_at(time), automation.lo, automation.hi);
  std::visit(
      [&](const auto& target) noexcept {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, Automation::Volume>) {
          gain = v;
        } else if constexpr (std::is_same_v<T, Automation::Pan>) {
          pan = v;
        } else if constexpr (std::is_same_v<T, Automation::Send>) {
          if (target.bus < lane.send_smoothers.size())
            lane.send_smoothers[target.bus].target = dsp::audible_level(v);
        } else if constexpr (std::is_same_v<T, Automation::InsertParam>) {
          // The insert clamps to its catalog row and ignores indexes outside its catalog.
          if (target.insert < lane.strip.inserts.size())
            lane.strip.inserts[target.insert].set_param(target.param, v);
        } else {
          if (target.insert >= lane.strip.inserts.size()) return;
          effects::Insert& insert = lane.strip.inserts[target.insert];
          // A value that is not finite is not sent: the parameter keeps the last one.
          if (insert.type() != effects::Insert::Type::native || !std::isfinite(v)) return;
          insert.set_plugin_param_rt(target.id, v);
        }
      },
      automation.target);
}

}  // namespace

void ProjectPlayer::render(std::span<float> out, std::size_t channels, double start, std::uint32_t rate,
                           float master_volume, bool playing, std::optional<std::span<const float>> live,
                           std::optional<std::span<const float>> monitor) noexcept {
  if (channels == 0) channels = 1;
  const std::size_t frames = std::min(out.size() / channels, block_frames);
  const bool any_solo =
      std::any_of(lanes.begin(), lanes.end(), [](const LanePlay& lane) { return lane.solo; });
  std::fill_n(master.left.begin(), frames, 0.0f);
  std::fill_n(master.right.begin(), frames, 0.0f);
  for (BusPlay& bus : buses) {
    std::fill_n(bus.strip.left.begin(), frames, 0.0f);
    std::fill_n(bus.strip.right.begin(), frames, 0.0f);
  }
  // Each frame's time into the block, worked out once for all the clips that sound in it.
  if (playing && std::any_of(lanes.begin(), lanes.end(), [](const LanePlay& lane) { return !lane.clips.empty(); }))
    for (int k = 0; k < static_cast<int>(frames); ++k)
      frame_offsets[static_cast<std::size_t>(k)] = static_cast<double>(k) / static_cast<double>(rate);
  for (std::size_t i = 0; i < lanes.size(); ++i)
    render_lane_rt(i, frames, start, rate, any_solo, playing, live, monitor);
  // A stop's fade is over once every lane is silent (below -100 dB, as a faded player).
  if (stopping_ && std::all_of(lanes.begin(), lanes.end(),
                               [](const LanePlay& lane) { return lane.gain_smoother.current <= 1e-5f; })) {
    stop();
    stopping_ = false;
  }
  if (frames == 0) return;
  render_master_rt(out, channels, frames, start, rate, master_volume);
}

void ProjectPlayer::render_lane_rt(std::size_t index, std::size_t frames, double start, std::uint32_t rate,
                                   bool any_solo, bool playing, std::optional<std::span<const float>> live,
                                   std::optional<std::span<const float>> monitor) noexcept {
  LanePlay& lane = lanes[index];
  Strip& strip = lane.strip;
  const double rate_d = rate;
  const double end = start + static_cast<double>(frames) / rate_d;
  const bool audible = !lane.mute && (!any_solo || lane.solo);

  if (!lane.instrument) {
    std::fill_n(strip.left.begin(), frames, 0.0f);
    std::fill_n(strip.right.begin(), frames, 0.0f);
  } else {
    // While playing, every event due in the block sounds at its own frame; the instrument renders
    // also while stopped, so that releases and live plug-in notes keep sounding.
    const std::span<const NoteEvent> events =
        playing ? std::span(lane.notes.events()).subspan(lane.cursor) : std::span<const NoteEvent>{};
    lane.cursor += lane.instrument->render_rt(scratch, frames, events, start, rate);
    set_block_rt(strip, scratch, frames);
  }
  const bool got_live = live_lane == index && live.has_value();
  if (got_live) add_block_rt(strip, *live, frames);
  const bool got_monitor = monitor_lane == index && monitor.has_value();
  if (got_monitor) add_block_rt(strip, *monitor, frames);

  std::size_t sounding = 0;
  bool all_mono = true;
  if (playing) {
    for (const ClipPlay& clip : lane.clips) {
      if (!(start < clip.end && clip.start < end && clip.gain > 0.0f)) continue;
      ++sounding;
      all_mono = all_mono && clip.audio->mono;
      add_clip_rt(std::span(strip.left).first(frames), std::span(strip.right).first(frames), clip, start,
                  std::span<const double>(frame_offsets).first(frames));
    }
    // Decoded audio may hold samples that are not finite; here they enter the strip, as 0.
    if (sounding > 0) {
      dsp::make_finite_rt(std::span(strip.left).first(frames));
      dsp::make_finite_rt(std::span(strip.right).first(frames));
    }
  }
  // Mono clips alone are panned with equal power; anything stereo keeps the balance law.
  const PanLaw law = playing && !lane.instrument && !got_live && !got_monitor && sounding > 0 && all_mono
                         ? PanLaw::equal_power
                         : PanLaw::balance;

  PanGains pan_gains(law);
  const std::size_t send_count = std::min(lane.send_smoothers.size(), buses.size());
  for (std::size_t s = 0; s < frames; s += control_frames) {
    const std::size_t m = std::min(control_frames, frames - s);
    const double ts = start + static_cast<double>(s) / rate_d;
    float gain = lane.gain;
    float pan = lane.pan;
    for (std::size_t j = 0; j < lane.send_smoothers.size() && j < lane.send_levels.size(); ++j)
      lane.send_smoothers[j].target = lane.send_levels[j];
    // In list order, so a later automation of the same target wins.
    for (const Automation& automation : lane.automation) apply_automation_rt(lane, automation, ts, gain, pan);
    // A fading player's lanes hold their gain, so that its volume alone takes it away: the glide
    // out then mirrors the new player's lanes gliding in. A stop takes the gain away before the
    // inserts, so their tails ring on; mute and solo act at the lane's end below.
    if (fading_) lane.gain_smoother.target = lane.gain_smoother.current;
    else lane.gain_smoother.target = stopping_ ? 0.0f : dsp::audible_level(gain);
    lane.pan_smoother.target = clamp_pan(pan);
    lane.heard_smoother.target = audible ? 1.0f : 0.0f;
    if (!lane.rendered) lane.heard_smoother.current = lane.heard_smoother.target;
    lane.rendered = true;

    scale_rt(lane.gain_smoother, strip.left.data() + s, strip.right.data() + s, m);
    process_strip_rt(strip, s, m, ts, rate_d);
    // Mute and solo at the lane's end: what its inserts make of their own is silenced too.
    if (!(lane.heard_smoother.settled() && lane.heard_smoother.current == 1.0f))
      scale_rt(lane.heard_smoother, strip.left.data() + s, strip.right.data() + s, m);
    // A settled smoother keeps its value for the whole sub-block (the same samples as stepping it),
    // which frees these loops from a chain of dependent steps.
    const bool pan_settled = lane.pan_smoother.settled();
    bool sends_settled = true;
    for (std::size_t j = 0; j < send_count; ++j) sends_settled = sends_settled && lane.send_smoothers[j].settled();
    if (pan_settled && sends_settled) {
      mix_out_settled_rt(lane, master, buses, pan_gains, s, m, send_count);
      continue;
    }
    for (std::size_t k = s; k < s + m; ++k) {
      const float p = clamp_pan(pan_settled ? lane.pan_smoother.current : lane.pan_smoother.step_rt());
      const Panned out = pan_gains.apply_rt(strip.left[k], strip.right[k], p);
      master.left[k] += out.left;
      master.right[k] += out.right;
      for (std::size_t j = 0; j < send_count; ++j) {
        Smoother& send = lane.send_smoothers[j];
        const float c = sends_settled ? send.current : send.step_rt();
        if (c > 0.0f) {
          buses[j].strip.left[k] += out.left * c;
          buses[j].strip.right[k] += out.right * c;
        }
      }
    }
  }
}

void ProjectPlayer::render_master_rt(std::span<float> out, std::size_t channels, std::size_t frames,
                                     double start, std::uint32_t rate, float master_volume) noexcept {
  const double rate_d = rate;
  for (std::size_t s = 0; s < frames; s += control_frames) {
    const std::size_t m = std::min(control_frames, frames - s);
    const double ts = start + static_cast<double>(s) / rate_d;
    for (BusPlay& bus : buses) {
      process_strip_rt(bus.strip, s, m, ts, rate_d);
      bus.return_smoother.target = bus.return_level;
      // A settled smoother's one value, in a loop without a chain of steps.
      if (bus.return_smoother.settled()) {
        const float c = bus.return_smoother.current;
        for (std::size_t k = s; k < s + m; ++k) {
          master.left[k] += bus.strip.left[k] * c;
          master.right[k] += bus.strip.right[k] * c;
        }
        continue;
      }
      for (std::size_t k = s; k < s + m; ++k) {
        const float c = bus.return_smoother.step_rt();
        master.left[k] += bus.strip.left[k] * c;
        master.right[k] += bus.strip.right[k] * c;
      }
    }
    process_strip_rt(master, s, m, ts, rate_d);
    volume.target = fading_ ? 0.0f : master_volume;
    // The volume of each frame first (one value when settled), then the output loops without a
    // test per frame.
    float gains[control_frames];
    if (volume.settled())
      std::fill_n(gains, m, volume.current);
    else
      for (std::size_t k = 0; k < m; ++k) gains[k] = volume.step_rt();
    const float* left = master.left.data() + s;
    const float* right = master.right.data() + s;
    if (channels == 1) {
      float* mono = out.data() + s;
      for (std::size_t k = 0; k < m; ++k) mono[k] += 0.5f * (left[k] * gains[k] + right[k] * gains[k]);
    } else if (channels == 2) {
      float* stereo = out.data() + 2 * s;
      for (std::size_t k = 0; k < m; ++k) {
        stereo[2 * k] += left[k] * gains[k];
        stereo[2 * k + 1] += right[k] * gains[k];
      }
    } else {
      for (std::size_t k = 0; k < m; ++k) {
        out[(s + k) * channels] += left[k] * gains[k];
        out[(s + k) * channels + 1] += right[k] * gains[k];
      }
    }
  }
}

}  // namespace native_engine::project
